# The data of orvanel_fit at its edges: what fits from a random start as it does from an
# explicit one, and what is refused, with a message of the package's that names the
# sequence and the step, before any start is drawn.

constant <- rep(1.5, 20)
two_constant <- matrix(c(rep(1.5, 20), rep(-2, 20)), 20)

test_that("constant data fit from a random start, every variance at the floor", {
  cases <- list(
    list(constant, covariance = "full", floor = 1e-6),
    list(two_constant, covariance = "full", floor = c(1e-6, 1e-6)),
    list(two_constant, covariance = "diag", floor = c(1e-6, 1e-6)),
    list(cbind(seq_len(20), 2 * seq_len(20)), covariance = "full", floor = NULL))
  for (case in cases) {
    x <- case[[1L]]
    warnings <- list()
    fit <- withCallingHandlers(orvanel_fit(x, 2, seed = 1, covariance = case$covariance, max_iter = 20),
                               warning = function(w) { warnings[[length(warnings) + 1L]] <<- w; invokeRestart("muffleWarning") })
    label <- paste(NCOL(x), "dimension(s),", case$covariance)
    expect_true(all(is.finite(fit$trace)), label = label)
    floored <- Filter(function(w) inherits(w, "orvanel_variance_floor"), warnings)
    expect_length(floored, 1L)
    if (is.null(case$floor)) next
    expect_match(conditionMessage(floored[[1L]]), "the observations are constant in dimension(s) 1", fixed = TRUE)
    emission <- fit$model$emission
    expect_equal(emission$means, matrix(rep(as.matrix(x)[1L, ], each = 2L), 2L), label = label)
    variances <- if (emission$covariance == "diag") emission$covariances
                 else t(apply(emission$covariances, 3L, diag))
    expect_equal(variances, matrix(case$floor, 2L, NCOL(x), byrow = TRUE), label = label)
  }
  expect_silent(poisson <- orvanel_fit(rep(3, 20), 2, "poisson", seed = 1))
  expect_equal(poisson$model$emission$rates, c(3, 3))
  expect_silent(categorical <- orvanel_fit(rep(2, 20), 2, "categorical", seed = 1))
  expect_equal(categorical$model$emission$probabilities[, 2L], c(1, 1))
})

test_that("constant data fit from an explicit start to what a random start gives", {
  start <- orvanel_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), orvanel_gaussian(c(0, 2), c(1, 1)))
  explicit <- suppressWarnings(orvanel_fit(constant, 2, start = start))
  random <- suppressWarnings(orvanel_fit(constant, 2, seed = 4))
  expect_equal(explicit$model$emission$means, random$model$emission$means)
  expect_identical(explicit$model$emission$covariances, random$model$emission$covariances)
  expect_equal(utils::tail(explicit$trace, 1L), utils::tail(random$trace, 1L))
})

test_that("one state fits the maximum-likelihood Gaussian, from a random start or an explicit one", {
  x <- c(2, 4, 9, 1, 0.5)
  for (start in list(NULL, orvanel_model(1, matrix(1), orvanel_gaussian(0, 1)))) {
    fit <- orvanel_fit(x, 1, start = start)
    expect_equal(as.vector(fit$model$emission$means), mean(x))
    expect_equal(as.vector(fit$model$emission$covariances), mean((x - mean(x))^2))
    expect_identical(fit$model$transition, matrix(1))
  }
  one <- suppressWarnings(orvanel_fit(1.5, 1, fixed = "transition"))
  expect_identical(as.vector(one$model$emission$means), 1.5)
  expect_identical(as.vector(one$model$emission$covariances), 1e-6)
})

test_that("data that no start can be drawn from are refused before one is drawn", {
  set.seed(2)
  x <- stats::rnorm(8)
  cases <- list(
    list(list(c(1, NaN, Inf, 3), 2), "observations[3] is Inf: the observation of step 3 must be finite (or NA where missing)"),
    list(list(c(1, 2, 3, -Inf), 2), "observations[4] is -Inf: the observation of step 4 must be finite"),
    list(list(cbind(x, replace(x, 5, Inf)), 2), "observations[5, 2] is Inf: the observation of step 5 must be finite"),
    list(list(list(x, replace(x, 6, -Inf)), 2), "sequence 2: observations[6] is -Inf: the observation of step 6"),
    list(list(c(1, NA, Inf, 3), 2, "poisson"), "observations[3] is Inf: counts must be whole numbers"),
    list(list(c(1, NA, 1.5, 1), 2, "categorical"), "observations[3] is 1.5: symbols must be whole numbers"),
    list(list(c(NA, NaN, NA), 2, "poisson"), "observations: every value is missing, so that a random start has nothing to be drawn from"),
    list(list(cbind(c(1, 0, 1), c(0, 2, 1)), 2, "bernoulli"), "observations[2, 2] is 2: marks must be 0, 1 or NA (missing)"),
    list(list(1.5, 2), "observations: no sequence has two steps, so there is no transition to fit"),
    list(list(c(1.5, 2, 3), 5), "n_states = 5 is more than the 3 steps of the observations: a random start estimates each state's emission from the steps it explains; fit at most 3 states, or give start"),
    list(list(c(1, 2, 3), 5, "poisson"), "n_states = 5 is more than the 3 steps"),
    list(list(list(c(1, 2), 1), 4, "categorical"), "n_states = 4 is more than the 3 steps"),
    list(list(1.5, 2, fixed = "transition"), "n_states = 2 is more than the 1 steps"),
    list(list(x, 1e9), "n_states = 1000000000 is more than the 8 steps"),
    list(list(list(), 2), "observations must be one sequence or a list of sequences; got an empty list"),
    list(list(NULL, 2), "observations must be a T x 1 numeric matrix or a vector (T >= 1 steps, NA where missing); got NULL"),
    list(list(numeric(0), 2), "observations must be a T x 1 numeric matrix or a vector (T >= 1 steps, NA where missing); got a numeric vector of length 0"),
    list(list(matrix(0, 0, 2), 2), "observations must be a T x 2 numeric matrix (T >= 1 steps, NA where missing); got a 0 x 2 numeric matrix"),
    list(list(list(x, NULL), 2), "sequence 2: observations must be a T x 1 numeric matrix or a vector (T >= 1 steps, NA where missing); got NULL"),
    list(list(list(x, cbind(x, x)), 2), "sequence 2: observations must be a T x 1 numeric matrix or a vector", "a 8 x 2 numeric matrix"),
    list(list(c("a", "b", "a"), 2), "observations must be a T x 1 numeric matrix or a vector", "character vector"),
    list(list(c(TRUE, FALSE, TRUE), 2), "observations must be a T x 1 numeric matrix or a vector", "logical vector"),
    list(list(c(0, 1, 2, 1, 0), 2, "categorical"), "observations[1] is 0: symbols are counted from 1; they all lie in 0..2, as if counted from 0: pass observations + 1"),
    list(list(c(0, 1, 1, 0), 2, orvanel_categorical(rbind(c(0.5, 0.5), c(0.2, 0.8)))),
         "observations[1] is 0: symbols are counted from 1, so they lie in 1..S = 1..2 (S: the columns of probabilities); they all lie in 0..1, as if counted from 0: pass observations + 1"),
    list(list(c(1, 2, 1e8, 1), 2, "categorical"), "observations: the largest symbol is 100000000, more than the 4 steps", "match(x, sort(unique(x)))"),
    list(list(c(1e300, -1e300, 1, 2), 2), "observations: the variance of dimension 1 overflows the double range (the observations reach 1e+300); rescale them"))
  for (case in cases) {
    error <- expect_error(do.call(orvanel_fit, case[[1L]]), class = "orvanel_error")
    for (fragment in case[-1L]) expect_match(conditionMessage(error), fragment, fixed = TRUE)
  }
})
