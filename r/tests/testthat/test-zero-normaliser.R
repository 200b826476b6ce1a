# Each row: a model, the row whose normaliser is zero (or overflows), and the message.
zero_row <- function(model, row) {
  model$likelihoods[row, ] <- 0
  model
}
overflow <- list(likelihoods = matrix(c(1e308, 0.5, 1e308, 0.5), 2), initial = c(1, 1),
                 transition = homogeneous_example$transition)
# Row 2 can only be in state 1, and the restart into class 2 gives that state no weight.
no_restart_weight <- replace(restarting_example, c("initial", "likelihoods", "classes"),
                             list(matrix(c(0.5, 0.5, 0, 1), 2),
                                  matrix(c(0.9, 1, 0.5, 0.2, 0, 0.5), 3), c(1, 1, 2)))
no_initial_weight <- replace(homogeneous_example, c("initial", "likelihoods"),
                             list(c(0, 1), matrix(c(0.9, 0.1, 0, 0.8), 2)))
# Every state can explain row 1, but each product of weight and likelihood underflows.
underflow <- replace(homogeneous_example, "likelihoods", list(matrix(c(5e-324, 0.1, 5e-324, 0.8), 2)))

cases <- list(
  list(zero_row(homogeneous_example, 1), 1L, "no state can explain row 1 (its normaliser is 0)"),
  list(zero_row(homogeneous_example, 2), 2L, "no state can explain row 2"),
  list(no_initial_weight, 1L, "no state can explain row 1"),
  list(zero_row(annotated_example, 3), 3L, "no state can explain row 3"),
  list(zero_row(restarting_example, 2), 2L, "no state can explain row 2"),
  list(no_restart_weight, 3L, "no state can explain row 3"),
  list(overflow, 1L, "the normaliser of row 1 is Inf (the weights overflow)"),
  list(underflow, 1L, "every product of a state's weight and likelihood in row 1 underflows to 0 (its largest likelihood is 4.940656e-324)"))

test_that("a zero normaliser stops at the first row it hits; on_zero = \"nan\" returns the library's values", {
  for (case in cases) {
    model <- case[[1]]
    row <- case[[2]]
    error <- expect_error(smooth(model), class = "orvanel_zero_normaliser")
    expect_match(conditionMessage(error), case[[3]], fixed = TRUE)
    expect_match(conditionMessage(error), "on_zero = \"nan\" returns those values", fixed = TRUE)
    expect_identical(error$step, row)
    expect_error(do.call(orvanel_filter, model), class = "orvanel_zero_normaliser")

    raw <- smooth(model, on_zero = "nan")
    expect_identical(decoded(raw)[c("filtered", "predicted", "smoothed")], direct_drivers(model))
    expect_identical(raw$log_likelihood, log_likelihood_by_steps(model, raw$predicted))
    expect_true(all(is.finite(raw$filtered[seq_len(row - 1), ])))
  }
})

test_that("from a zero normaliser on, the filtered rows are NaN", {
  raw <- smooth(zero_row(annotated_example, 2), on_zero = "nan")
  expect_true(all(is.nan(raw$filtered[2:3, ])))
  expect_true(is.nan(raw$log_likelihood))
})
