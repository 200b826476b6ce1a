# The library's log-densities of each family against R's own evaluation, on the corners
# where a family is easiest to get wrong, missing values included.

near_one <- 1 - 2^-20  # a correlation whose covariance's Cholesky factor is exact and nearly singular

density_cases <- list(
  "categorical: a symbol of probability 0, one never emitted, missing steps" = list(
    orvanel_categorical(rbind(c(0.5, 0.5, 0, 0), c(0.125, 0.25, 0.625, 0))), c(1, 3, NA, 2, 3, NaN)),
  "categorical: one symbol" = list(orvanel_categorical(matrix(1, 2, 1)), c(1, NA, 1)),
  "Poisson: rate 0, large counts, missing" = list(orvanel_poisson(c(0, 3.5, 40)), c(0, 2, NA, 170, 50, 0)),
  "Gaussian: a variance at a tiny floor, far tails" = list(
    orvanel_gaussian(c(0, 1e3), c(1e-12, 4)), c(1e-6, -3e3, NA, 1e3 + 0.5)),
  "Gaussian diagonal: missing dimensions left out" = list(
    orvanel_gaussian(rbind(c(0, 1, -2), c(3, 3, 3)), rbind(c(1, 0.25, 9), c(2, 2, 2)), "diag"),
    rbind(c(0.5, NA, -1), c(NA, NA, NA), c(3, 2, NaN), c(-1, 0, 4))),
  "Gaussian full: nearly singular, partly missing vectors" = list(
    orvanel_gaussian(rbind(c(0, 0), c(1, -1)),
                     array(c(1, near_one, near_one, 1, 2, 0.5, 0.5, 1), c(2, 2, 2))),
    rbind(c(0.25, 0.25), c(0.5, NA), c(NA, -1), c(NA, NA), c(1, 0.75))),
  "Gaussian full: three dimensions, one missing" = list(
    orvanel_gaussian(matrix(c(0, 1, 2), 1), array(c(4, 1, 0.5, 1, 3, -1, 0.5, -1, 2), c(3, 3, 1))),
    rbind(c(1, NA, 0), c(-2, 4, 1), c(NA, 0.5, NA))),
  "Bernoulli: marks always 0 or always 1, missing marks" = list(
    orvanel_bernoulli(rbind(c(0, 1, 0.25), c(1, 0.5, 0.75))),
    rbind(c(0, 1, 1), c(1, 0, NA), c(NA, NA, NA), c(0, NA, 0))))

test_that("each family's log-densities are R's own to 1e-13, -Inf where impossible, 0 where all is missing", {
  for (name in names(density_cases)) {
    emission <- density_cases[[name]][[1L]]
    x <- emission_check(emission, density_cases[[name]][[2L]])
    library <- emission_log_likelihood(emission, x)
    direct <- direct_log_densities(emission, x)
    expect_identical(dim(library), c(NROW(x), emission$n_states), label = name)
    expect_identical(library == -Inf, direct == -Inf, label = name)
    finite <- is.finite(direct)
    expect_lt(max(abs(library[finite] - direct[finite]) / pmax(1, abs(direct[finite]))), 1e-13, label = name)
    missing <- rowSums(!is.na(matrix(x, NROW(x)))) == 0
    expect_identical(library[missing, , drop = FALSE], matrix(0, sum(missing), emission$n_states), label = name)
  }
})

test_that("observations outside a family's support are refused, naming the step", {
  expect_error(emission_check(orvanel_categorical(rbind(c(0.5, 0.5))), c(1, NA, 3)),
               "observations\\[3\\] is 3: symbols are counted from 1, so they lie in 1..S = 1..2")
  expect_error(emission_check(orvanel_poisson(1), c(NA, 1.5)), "observations\\[2\\] is 1.5: counts must be whole")
  expect_error(emission_check(orvanel_poisson(1), c(NA, 2^53)), "observations\\[2\\] is 9.007199e\\+15: counts must be >= 0 and below 2\\^53")
  expect_error(emission_check(orvanel_gaussian(0, 1), c(NA, Inf)), "observation of step 2 must be finite")
  bernoulli <- orvanel_bernoulli(rbind(c(0.5, 0.5)))
  expect_error(emission_check(bernoulli, rbind(c(0, 1), c(1, 2))), "observations\\[2, 2\\] is 2: marks must be 0, 1")
  expect_error(emission_check(bernoulli, c(0, 1)), "must be a T x 2 0/1 matrix")
  expect_error(orvanel_bernoulli(rbind(c(0.5, 1.5))), "probabilities in \\[0, 1\\]")
  expect_error(emission_log_likelihood(orvanel_poisson(1), c(2, -1)), "observations\\[2\\] is -1: counts must be >= 0",
               class = "orvanel_error")
})
