test_that("the homogeneous example gives the bits of its operations written out", {
  s0 <- (0 + 0.5 * 0.9) + 0.5 * 0.2
  f00 <- (0.5 * 0.9) / s0; f01 <- (0.5 * 0.2) / s0
  p0 <- (0 + 0.7 * f00) + 0.4 * f01; p1 <- (0 + 0.3 * f00) + 0.6 * f01
  c1 <- (0 + p0 * 0.1) + p1 * 0.8
  f10 <- (p0 * 0.1) / c1; f11 <- (p1 * 0.8) / c1
  tau00 <- ((0 + (0.7 * f10) / p0) + (0.3 * f11) / p1) * f00
  tau01 <- ((0 + (0.4 * f10) / p0) + (0.6 * f11) / p1) * f01

  result <- smooth(homogeneous_example)
  expect_identical(result$filtered, matrix(c(f00, f10, f01, f11), 2))
  expect_identical(result$predicted, matrix(c(0, p0, 0, p1), 2))
  expect_identical(result$smoothed, matrix(c(tau00, f10, tau01, f11), 2))
  expect_identical(result$log_likelihood, (0 + log(s0)) + log(c1))
  expect_figures(result$filtered, c(0.818182, 0.185379, 0.181818, 0.814621))
  expect_figures(result$predicted, c(0, 0.645455, 0, 0.354545))
  expect_figures(result$smoothed, c(0.728460, 0.185379, 0.271540, 0.814621))
  expect_figures(exp(result$log_likelihood), 0.55 * 0.348182)
})

test_that("the annotated example and its restarting twin give their worked figures", {
  cases <- list(
    list(model = annotated_example,
         filtered = rbind(c(0.975904, 0.024096), c(0.219885, 0.780115), c(0.178011, 0.821989)),
         predicted = rbind(c(0, 0), c(0.692771, 0.307229), c(0.178011, 0.821989)),
         smoothed = rbind(c(0.960229, 0.039771), c(0.219885, 0.780115), c(0.178011, 0.821989))),
    list(model = restarting_example,
         filtered = rbind(c(0.975904, 0.024096), c(0.219885, 0.780115), c(0.5, 0.5)),
         predicted = rbind(c(0, 0), c(0.692771, 0.307229), c(0.275908, 0.275908)),
         smoothed = rbind(c(0.976715, 0.023285), c(0.717256, 0.282744), c(0.5, 0.5))))
  for (case in cases) {
    result <- smooth(case$model)
    expect_figures(result$filtered, case$filtered)
    expect_figures(result$predicted, case$predicted)
    expect_figures(result$smoothed, case$smoothed)
    expect_equal(result$log_likelihood, log_likelihood_by_steps(case$model, result$predicted), tolerance = 1e-13)
  }
})

test_that("one step: smoothed is filtered, nothing is predicted, the class of step 0 picks the column", {
  model <- list(likelihoods = matrix(c(0.3, 0.6), 1), initial = matrix(c(0.5, 0.5, 0.9, 0.1), 2),
                transition = matrix(0.5, 2, 4), classes = 2)
  result <- smooth(model)
  expect_identical(result$filtered, matrix(c(0.9 * 0.3, 0.1 * 0.6) / ((0 + 0.9 * 0.3) + 0.1 * 0.6), 1))
  expect_identical(result$smoothed, result$filtered)
  expect_identical(result$predicted, matrix(0, 1, 2))
  expect_identical(result$log_likelihood, log((0 + 0.9 * 0.3) + 0.1 * 0.6))
})

test_that("one state gives ones; a state without initial weight starts at exactly +0", {
  one_state <- smooth(list(likelihoods = matrix(c(0.2, 3, 0.7), 3), initial = 2,
                           transition = matrix(0.5)))
  expect_identical(one_state$filtered, matrix(1, 3, 1))
  expect_identical(one_state$smoothed, matrix(1, 3, 1))

  model <- homogeneous_example
  model$initial <- c(0, 1)
  filtered <- smooth(model)$filtered
  expect_identical(filtered[1, ], c(0, 1))
  expect_identical(1 / filtered[1, 1], Inf)
})

test_that("a restart makes the next filtered row its normalised likelihoods; the last flag is never read", {
  model <- random_model(T = 12, K = 3, M = 2, seed = 11)
  model$restarts <- replace(integer(12), c(4, 9), 1L)
  result <- smooth(model)
  for (row in c(5, 10)) {
    E <- model$likelihoods[row, ]
    expect_equal(result$filtered[row, ], E / sum(E), tolerance = 1e-14)
    expect_identical(result$predicted[row, ], rep(result$predicted[row, 1], 3))
  }
  model$restarts[12] <- 1L
  expect_identical(smooth(model), result)
})
