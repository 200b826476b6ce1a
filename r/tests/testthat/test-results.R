# State 2 of step 2 can only be reached from state 1, whose filtered weight at step 1 is
# subnormal: the backward quotient overflows, and smoothed[1, 1] is Inf where 1 is right.
subnormal_start <- list(likelihoods = rbind(c(1e-310, 1), c(0, 1)), initial = c(1, 1),
                        transition = rbind(c(0.5, 0.5), c(1, 0)))

test_that("a non-finite result from finite arguments stops naming its cell and cause", {
  error <- expect_error(smooth(subnormal_start), class = "orvanel_not_finite")
  expect_identical(error[c("output", "step", "state")], list(output = "smoothed", step = 1L, state = 1L))
  expect_match(conditionMessage(error), paste(
    "smoothed[1, 1] is Inf although every argument is finite: a likelihood or weight at the edge of the",
    "double range (here a predicted weight of 5e-311) makes a product or quotient overflow; rescale"), fixed = TRUE)
  expect_match(conditionMessage(error), "on_zero = \"nan\" to get the values as they are", fixed = TRUE)

  raw <- smooth(subnormal_start, on_zero = "nan")
  expect_identical(decoded(raw)[c("filtered", "predicted", "smoothed")], direct_drivers(subnormal_start))
  expect_identical(raw$smoothed[1, 1], Inf)
  # filter returns no smoothed probabilities: nothing it returns is out of range.
  expect_true(all(is.finite(do.call(orvanel_filter, subnormal_start)$filtered)))
})

# Each row: a chain whose state at step 1 the filter rules out (filtered weight 0) while
# its backward sum overflows, through a subnormal predicted weight of the next step.
ruled_out <- list(
  list(model = list(likelihoods = rbind(c(1e-300, 0, 1), c(0, 1, 0)), initial = c(1, 1, 1),
                    transition = rbind(c(0.5, 1e-10, 0.5), c(0.5, 0.5, 0), c(0.5, 0, 0.5))),
       state = 2L),
  list(model = list(likelihoods = rbind(c(1, 0), c(0, 1)), initial = c(1, 1),
                    transition = rbind(c(1, 5e-324), c(0.5, 0.5))),
       state = 2L))

test_that("a state the filter ruled out smooths to +0 where its backward sum overflows, without an error", {
  for (case in ruled_out) {
    fit <- smooth(case$model)
    expect_identical(fit$filtered[1, case$state], 0)
    expect_identical(1 / fit$smoothed[1, case$state], Inf)  # +0, not -0 or NaN
    expect_true(all(is.finite(fit$smoothed)))
    expect_identical(decoded(fit)[c("filtered", "predicted", "smoothed")], direct_drivers(case$model))
  }
})

test_that("the first non-finite cell is found step by step, then state by state", {
  x <- matrix(0, 3, 2)
  x[3, 1] <- NaN
  x[2, 2] <- Inf
  expect_identical(orvanel:::first_non_finite(x), c(step = 2L, state = 2L))
  expect_null(orvanel:::first_non_finite(matrix(0, 3, 2)))
})

# Each row: a change to a model of distributions and the warning it must give with check = TRUE.
warnings <- list(
  list(list(initial = c(5, 5)), "initial sums to 10, not 1 (1 of 1 initial distributions); log_likelihood is then not the log-likelihood of the observations"),
  list(list(transition = rbind(c(0.7, 0.7), c(0.3, 0.3))), "transition[1, ] sums to 1.4, not 1 (2 of 2 rows); its columns sum to 1: is it transposed?"),
  list(list(transition = rbind(c(0.7, 0.3), c(0.4, 0.7))), "transition[2, ] sums to 1.1, not 1 (1 of 2 rows); the results"),
  list(list(likelihoods = matrix(0.5, 1, 2)), "likelihoods has fewer rows (steps) than columns (states), T = 1 and K = 2: is it transposed?"),
  list(list(initial = cbind(c(0.5, 0.5), c(0.9, 0.2)), classes = c(1, 1), transition = cbind(diag(2), diag(2))),
       "initial[, 2] sums to 1.1, not 1 (1 of 2 initial distributions)"),
  list(list(initial = cbind(c(0.5, 0.5), c(0.5, 0.5)), classes = c(1, 1), transition = cbind(diag(2), matrix(1, 2, 2))),
       "row 1 of the transition matrix of class 2 sums to 2, not 1 (2 of 4 rows)"))

test_that("check = TRUE warns of weights that are not distributions and of transposed likelihoods", {
  for (case in warnings) {
    model <- replace(homogeneous_example, names(case[[1]]), case[[1]])
    unchecked <- smooth(model)
    warning <- expect_warning(checked <- smooth(model, check = TRUE), class = "orvanel_check")
    expect_match(conditionMessage(warning), case[[2]], fixed = TRUE)
    expect_identical(checked, unchecked)
  }
  for (model in list(homogeneous_example, annotated_example, restarting_example, random_model(50, 4, 3, seed = 9)))
    expect_silent(smooth(model, check = TRUE))
})

test_that("a fit prints its model, log-likelihood and first steps, and summarises its states", {
  fit <- orvanel_smooth(cbind(sunny = c(0.9, 0.1), rainy = c(0.2, 0.8)), c(0.5, 0.5), homogeneous_example$transition)
  printed <- capture.output(expect_invisible(print(fit)))
  expect_identical(printed[1:3], c("orvanel: homogeneous chain, 2 steps, 2 states", "log-likelihood: -1.653",
                                   "smoothed probabilities:"))
  expect_identical(printed[-(1:3)], capture.output(print(fit$smoothed, digits = 4)))

  summary <- summary(fit)
  expect_identical(summary$states, data.frame(mean = colMeans(fit$smoothed), most_probable = c(1L, 1L),
                                              row.names = c("sunny", "rainy")))
  expect_match(capture.output(print(summary))[3], "the mean smoothed probability", fixed = TRUE)

  long <- random_model(T = 20, K = 3, M = 2, seed = 10)
  filtered <- do.call(orvanel_filter, long[c("likelihoods", "initial", "transition", "classes", "restarts")])
  printed <- capture.output(print(filtered))
  expect_identical(printed[1:3], c("orvanel: annotated chain with restarts, 20 steps, 3 states, 2 classes",
                                   paste("log-likelihood:", format(filtered$log_likelihood, digits = 4)),
                                   "filtered probabilities of the first 6 steps:"))
  expect_identical(printed[-(1:3)], capture.output(print(filtered$filtered[1:6, ], digits = 4)))
  states <- summary(filtered)$states
  expect_identical(rownames(states), paste("state", 1:3))
  expect_identical(states$most_probable, tabulate(max.col(filtered$filtered, "first"), 3))
})
