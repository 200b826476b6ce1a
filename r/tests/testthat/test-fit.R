# Emission families, the model object, simulation and EM. The E-step of these tests is
# the enumeration of every path (helper-fit.R), so that they hold the M-step and the
# iterations to the mathematics; test-fit-library.R holds the library's E-step to it.

variants <- list(homogeneous = list(classes = NULL, restarts = NULL),
                 annotated = list(classes = c(2, 1, 2, 2, 1, 1), restarts = NULL),
                 restarting = list(classes = c(1, 2, 2, 1, 2, 1), restarts = c(0, 1, 0, 1, 0, 0)))
families <- list(
  categorical = list(orvanel_categorical(rbind(c(0.6, 0.3, 0.1), c(0.2, 0.2, 0.6))), c(1, 3, 3, 2, 1, 3)),
  poisson = list(orvanel_poisson(c(1, 3)), c(0, 4, 5, 1, 0, 9)),
  gaussian = list(orvanel_gaussian(c(0, 1), c(1, 2)), c(0.1, 1.9, 2.5, -0.3, 0, 7)),
  `gaussian full` = list(orvanel_gaussian(rbind(c(0, 0), c(1, 1)), array(c(diag(2), 2 * diag(2)), c(2, 2, 2))),
                         cbind(c(0.1, 1.9, 2.5, -0.3, 0, 7), c(0.2, 1, 2, 0.1, 0.5, -3))),
  bernoulli = list(orvanel_bernoulli(rbind(c(0.2, 0.7), c(0.9, 0.4))), cbind(c(1, 0, 0, 1, NA, 1), c(0, 0, 1, 1, 1, NA))),
  fixed = list(orvanel_fixed(2), cbind(c(0.9, 0.2, 0.5, 1, 0.3, 0.1), c(0.1, 0.7, 0.5, 0, 0.3, 0.8))))

start_model <- function(variant, emission) {
  if (variant == "homogeneous") return(orvanel_model(c(0.6, 0.4), rbind(c(0.7, 0.3), c(0.4, 0.6)), emission))
  orvanel_model(cbind(c(0.6, 0.4), c(0.3, 0.7)),
                array(c(rbind(c(0.7, 0.3), c(0.4, 0.6)), rbind(c(0.2, 0.8), c(0.5, 0.5))), c(2, 2, 2)), emission)
}

# Sum over paths of p(path | x; model) log(weight of the path and of x under other).
expected_complete_log_weight <- function(model, other, x, classes, restarts) {
  x <- orvanel:::emission_check(model$emission, x)
  T <- NROW(x)
  paths <- all_paths(T, model$n_states)
  emitted <- function(m) rowSums(matrix(orvanel:::emission_log_likelihood(m$emission, x)[
    cbind(rep(seq_len(T), each = nrow(paths)), as.vector(paths))], nrow(paths)))
  chain <- function(m) path_log_weights(paths, matrix(m$initial, 2), array(m$transition, c(2, 2, m$n_classes)),
                                        classes, restarts)
  joint <- chain(model) + emitted(model)
  posterior <- exp(joint - max(joint))
  posterior <- posterior / sum(posterior)
  other_joint <- chain(other) + emitted(other)
  sum(ifelse(posterior > 0, posterior * other_joint, 0))
}

# The distributions (columns) of p mixed with random ones of the same zeros.
mix_columns <- function(p, scale) {
  noise <- array(stats::runif(length(p)), dim(p)) * (p > 0)
  (1 - scale) * p + scale * sweep(noise, 2L, colSums(noise), "/")
}

test_that("one M-step maximises the enumerated expected complete log-weight", {
  set.seed(3)
  for (variant in names(variants)) for (family in names(families)) {
    v <- variants[[variant]]
    model <- start_model(variant, families[[family]][[1L]])
    x <- families[[family]][[2L]]
    data <- fit_data(model, x, v$classes, v$restarts)
    updated <- suppressWarnings(orvanel:::maximise(model, enumerate_expectations(model, data), data))
    best <- expected_complete_log_weight(model, updated, x, v$classes, v$restarts)
    label <- paste(variant, family)
    expect_gt(best, expected_complete_log_weight(model, model, x, v$classes, v$restarts), label = label)
    for (scale in c(1e-4, 1e-2, 0.3)) {
      stack <- orvanel:::transition_stack(updated)
      other <- orvanel:::with_parameters(
        updated, mix_columns(orvanel:::initial_columns(updated), scale),
        array(vapply(seq_len(dim(stack)[[3L]]), function(m) t(mix_columns(t(stack[, , m]), scale)), stack[, , 1L]),
              dim(stack)), updated$emission)
      expect_lte(expected_complete_log_weight(model, other, x, v$classes, v$restarts), best + 1e-12 * abs(best),
                 label = label)
    }
  }
})

test_that("the log-likelihood never decreases", {
  local_enumerated_estep()
  for (variant in names(variants)) for (family in names(families)) {
    v <- variants[[variant]]
    emission <- families[[family]][[1L]]
    result <- suppressWarnings(orvanel_fit(families[[family]][[2L]], 2, emission, classes = v$classes,
                                           restarts = v$restarts, start = start_model(variant, emission),
                                           max_iter = 30, tol = 0))
    expect_true(length(result$trace) > 2 && all(is.finite(result$trace)), label = paste(variant, family))
    expect_gte(min(diff(result$trace)), -1e-12 * max(abs(result$trace)), label = paste(variant, family))
  }
})

test_that("zeros stay zero, fixed parts keep their values, and AIC and BIC count the free parameters", {
  local_enumerated_estep()
  x <- c(0.1, -0.2, 0, 3, 3.2, 2.9)
  emission <- families$gaussian[[1L]]
  result <- orvanel_fit(x, 2, emission, start = orvanel_model(c(1, 0), rbind(c(0.6, 0.4), c(0, 1)), emission),
                        max_iter = 20)
  expect_equal(c(result$model$initial[[2L]], result$model$transition[2, 1]), c(0, 0))
  expect_true(result$model$transition[1, 2] > 0 && result$model$transition[1, 2] < 1)
  expect_equal(attr(logLik(result), "df"), 5)
  expect_equal(AIC(result), 2 * 5 - 2 * utils::tail(result$trace, 1))
  expect_equal(BIC(result), 5 * log(6) - 2 * utils::tail(result$trace, 1))
  start <- start_model("homogeneous", emission)
  held <- orvanel_fit(x, 2, emission, start = start, fixed = c("transition", "emission"), max_iter = 5)
  expect_identical(held$model$transition, start$transition)
  expect_identical(held$model$emission$means, emission$means)
  expect_false(identical(held$model$initial, start$initial))
})

test_that("more starts keep the best, and the callback and the progress bar see every iteration", {
  local_enumerated_estep()
  x <- families$poisson[[2L]]
  one <- orvanel_fit(x, 2, "poisson", seed = 3, max_iter = 10)
  seen <- numeric()
  bar <- capture.output(three <- orvanel_fit(x, 2, "poisson", seed = 3, n_init = 3, max_iter = 10, progress = TRUE,
                                             callback = function(i, model, ll) seen <<- c(seen, ll)),
                        type = "message")
  expect_gte(utils::tail(three$trace, 1), utils::tail(one$trace, 1))
  expect_identical(seen[seq_along(one$trace)], one$trace)
  expect_match(paste(bar, collapse = ""), "100%")
})

test_that("degenerate data give classed errors and warnings, not NaN models", {
  local_enumerated_estep()
  never <- orvanel_categorical(rbind(c(0.5, 0.5, 0), c(0, 0, 1)))
  expect_error(orvanel_fit(c(1, 2, 1, 2, 2), 2, never, start = orvanel_model(c(0.5, 0.5), matrix(0.5, 2, 2), never)),
               "state\\(s\\) 2 are occupied by no step", class = "orvanel_empty_state")
  poisson <- families$poisson
  model <- start_model("annotated", poisson[[1L]])
  warnings <- capture_warnings(result <- orvanel_fit(poisson[[2L]], 2, poisson[[1L]], classes = rep(1, 6),
                                                     start = model, max_iter = 5))
  expect_setequal(warnings, c("class 2: no sequence starts in it and no restart leads into it; its initial distribution kept its value",
                              sprintf("class 2, state %d: no transition leaves the state in this class; its row of transition weights kept its value", 1:2)))
  expect_identical(result$model$transition[, , 2], model$transition[, , 2])
  expect_error(orvanel_fit(list(1, 2), 2, "gaussian"), "no sequence has two steps")
  expect_warning(orvanel_fit(list(c(0.1, 1.9, 2.5, -0.3, 0), 7), 2, "gaussian", start = start_model("homogeneous",
                   families$gaussian[[1L]]), max_iter = 3), "sequence 2 has 1 step", class = "orvanel_fit_warning")
  start <- orvanel_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.1, 0.9)), orvanel_gaussian(c(0, 6), c(1, 1)))
  x <- c(0, 0, 0, 5, 6, 7)
  expect_warning(collapsed <- orvanel_fit(x, 2, "gaussian", start = start, max_iter = 10), class = "orvanel_variance_floor")
  expect_equal(collapsed$model$emission$covariances[[1L]], 1e-6 * mean((x - mean(x))^2))
})

test_that("arguments are checked and named", {
  x <- families$gaussian[[2L]]
  expect_error(orvanel_fit(x, 0), "n_states must be one whole number in 1")
  expect_error(orvanel_fit(x, 2, fixed = "means"), "fixed must name some of initial, transition, emission")
  expect_error(orvanel_fit(x, 2, "binomial"), "emission must be")
  expect_error(orvanel_fit(x, 2, max_iter = -1), "max_iter must be one whole number in 0")
  expect_error(orvanel_fit(x, 2, tol = NA), "tol must be a tolerance")
  expect_error(orvanel_gaussian(c(0, 1), c(1, 0)), "positive definite")
  expect_error(orvanel_categorical(rbind(c(0.5, 0.6))), "sums to 1.1")
  expect_error(orvanel_model(c(0.5, 0.6), diag(2), orvanel_poisson(c(1, 2))), "initial does not sum to 1")
  expect_error(orvanel_model(c(0.5, 0.5), diag(3), orvanel_poisson(c(1, 2))), "transition must be a 2 x 2 x 1 array")
  expect_error(orvanel:::emission_check(orvanel_poisson(c(1, 2)), c(1, -1)), "observations\\[2\\] is -1")
})

test_that("simulated paths follow the normalised path weights", {
  model <- orvanel_model(cbind(c(0.2, 0.8), c(0.9, 0.1)),
                         array(c(rbind(c(0.9, 0.1), c(0.4, 0.6)), rbind(c(0, 1), c(0.5, 0.5))), c(2, 2, 2)),
                         orvanel_poisson(c(1, 1)))
  classes <- c(1, 1, 2, 1)
  restarts <- c(0, 1, 1, 0)
  paths <- all_paths(4, 2)
  expected <- exp(path_log_weights(paths, model$initial, model$transition, classes, restarts))
  expected <- expected / sum(expected)
  set.seed(11)
  n <- 4000
  drawn <- t(replicate(n, simulate(model, steps = 4, classes = classes, restarts = restarts)$states))
  counts <- tabulate(drawn %*% 2^(3:0) - sum(2^(3:0)) + 1, 16)[paths %*% 2^(3:0) - sum(2^(3:0)) + 1]
  expect_equal(sum(counts[expected == 0]), 0)
  seen <- expected > 0
  chi_square <- sum((counts[seen] - n * expected[seen])^2 / (n * expected[seen]))
  expect_lt(chi_square, sum(seen) + 5 * sqrt(2 * sum(seen)))
  sample <- simulate(orvanel_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), orvanel_gaussian(c(0, 10), c(1, 4))), seed = 1, steps = 20000)
  expect_equal(vapply(1:2, function(k) mean(sample$observations[sample$states == k]), numeric(1)), c(0, 10),
               tolerance = 0.05)
  expect_identical(simulate(model, seed = 5, steps = 8, classes = rep(1, 8)),
                   simulate(model, seed = 5, steps = 8, classes = rep(1, 8)))
})

test_that("models survive saveRDS and readRDS", {
  model <- start_model("restarting", families$`gaussian full`[[1L]])
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(model, path)
  expect_identical(readRDS(path), model)
})
