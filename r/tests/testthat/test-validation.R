# Each row: a model with one argument made wrong, and the message that must name it.
bad <- function(model, ...) {
  changes <- list(...)
  model[names(changes)] <- changes
  model
}
h <- homogeneous_example
a <- annotated_example
r <- restarting_example
na_likelihoods <- replace(h$likelihoods, 3, NA)

cases <- list(
  list(bad(h, likelihoods = c(0.9, 0.1)), "likelihoods must be a numeric T x K matrix", "a numeric vector of length 2"),
  list(bad(h, likelihoods = matrix("0.5", 2, 2)), "likelihoods must be a numeric T x K matrix", "a 2 x 2 character matrix"),
  list(bad(h, likelihoods = matrix(TRUE, 2, 2)), "likelihoods must be a numeric T x K matrix", "logical matrix"),
  list(bad(h, likelihoods = data.frame(x = 1:2, y = 1:2)), "likelihoods must be", "a 2 x 2 data frame"),
  list(bad(h, likelihoods = cbind(h$likelihoods, 0.5)), "likelihoods must have one row per step and one column per state; got a 2 x 3 numeric matrix while initial and transition have 2 states: is it transposed? Pass t(likelihoods)"),
  list(bad(a, likelihoods = t(a$likelihoods)), "likelihoods must have one row per step", "got a 2 x 3 numeric matrix", "is it transposed?"),
  list(bad(h, likelihoods = matrix(0, 0, 2)), "T >= 1 and K >= 1", "a 0 x 2 numeric matrix"),
  list(bad(h, likelihoods = array(0.5, c(2, 2, 1))), "likelihoods must be", "a 2 x 2 x 1 numeric array"),
  list(bad(h, likelihoods = replace(h$likelihoods, 2, NaN)), "likelihoods[2, 1] is NaN: weights must be finite"),
  list(bad(h, likelihoods = na_likelihoods), "likelihoods[1, 2] is NA: weights must be finite"),
  list(bad(h, likelihoods = replace(h$likelihoods, 4, Inf)), "likelihoods[2, 2] is Inf: weights must be finite"),
  list(bad(h, likelihoods = replace(h$likelihoods, 4, -1e-300)), "likelihoods[2, 2] is -1e-300: weights must be non-negative"),

  list(bad(h, initial = c(0.5, 0.3, 0.2)), "initial must be a numeric vector of K = 2 weights", "length 3: 0.5, 0.3, 0.2"),
  list(bad(h, initial = matrix(0.5, 2, 1)), "initial must be a numeric vector of K = 2", "a 2 x 1 numeric matrix"),
  list(bad(h, initial = c("a", "b")), "initial must be a numeric vector", "character vector"),
  list(bad(h, initial = c(0.5, -0.5)), "initial[2] is -0.5: weights must be non-negative"),
  list(bad(h, initial = NULL), "initial must be a numeric vector", "got NULL"),
  list(bad(h, initial = list(0.5, 0.5)), "initial must be a numeric vector", "got a list of length 2"),
  list(bad(h, transition = matrix(0.5, 2, 3)), "transition must be a numeric 2 x 2 matrix (K x K)", "a 2 x 3 numeric matrix"),
  list(bad(h, transition = c(0.7, 0.4, 0.3, 0.6)), "transition must be a numeric 2 x 2 matrix", "vector of length 4"),
  list(bad(h, transition = replace(h$transition, 3, NaN)), "transition[1, 2] is NaN: weights must be finite"),

  list(bad(a, initial = c(0.5, 0.5)), "initial must be a numeric K x M matrix (K = 2 rows, one column per class) when classes are given", "vector of length 2"),
  list(bad(a, initial = matrix(0.5, 3, 2)), "initial must be a numeric K x M matrix", "a 3 x 2 numeric matrix"),
  list(bad(a, initial = matrix(0.5, 2, 0)), "initial must be a numeric K x M matrix", "a 2 x 0 numeric matrix"),
  list(bad(a, initial = replace(a$initial, 4, -2)), "initial[2, 2] is -2: weights must be non-negative"),
  list(bad(a, transition = h$transition), "transition must be a numeric 2 x 4 block matrix (K x K*M) or a 2 x 2 x 2 array (K x K x M), with K = 2 states and M = 2 classes", "a 2 x 2 numeric matrix"),
  list(bad(a, transition = array(0.5, c(2, 2, 3))), "transition must be a numeric 2 x 4 block matrix", "a 2 x 2 x 3 numeric array"),
  list(bad(a, transition = replace(array(a$transition, c(2, 2, 2)), 7, -0.1)), "transition[1, 2, 2] is -0.1: weights must be non-negative"),

  list(bad(a, classes = c(2, 1)), "classes must be a vector of T = 3 class numbers (one per row of likelihoods)", "vector of length 2"),
  list(bad(a, classes = matrix(1, 3, 2)), "classes must be a vector of T = 3", "a 3 x 2 numeric matrix"),
  list(bad(a, classes = c("2", "1", "2")), "classes must be a vector of T = 3", "character vector"),
  list(bad(a, classes = factor(c("b", "a", "b"))), "classes must be a vector of T = 3", "a factor of length 3"),
  list(bad(a, classes = c(TRUE, TRUE, TRUE)), "classes must be class numbers 1..M", "logical vector"),
  list(bad(a, classes = c(2, 1.5, 2)), "classes[2] is 1.5: class numbers must be whole numbers"),
  list(bad(a, classes = c(2, NA, 2)), "classes[2] is NA: class numbers must be whole numbers"),
  list(bad(a, classes = c(2, 1, Inf)), "classes[3] is Inf: class numbers must be whole numbers"),
  list(bad(a, classes = c(0, 1, 2)), "classes[1] is 0: classes must lie in 1..M = 1..2 (M: the columns of initial)"),
  list(bad(a, classes = c(2L, 1L, 3L)), "classes[3] is 3: classes must lie in 1..M = 1..2"),
  list(bad(a, classes = c(1, 0, 1)), "classes[2] is 0: classes must lie in 1..M = 1..2 (M: the columns of initial); they all lie in 0..1, as if numbered from 0: pass classes + 1"),
  list(bad(a, classes = 1:10), "classes must be a vector of T = 3", "an integer vector of length 10: 1, 2, 3, 4, 5, 6, ..."),

  list(bad(r, classes = NULL), "initial must be a numeric vector of K = 2 weights", "a 2 x 2 numeric matrix"),
  list(bad(r, restarts = c(0, 1)), "restarts must be a vector of T = 3 restart flags", "vector of length 2"),
  list(bad(r, restarts = c("0", "1", "0")), "restarts must be a vector of T = 3 restart flags", "character vector"),
  list(bad(r, restarts = c(0, 0.5, 0)), "restarts[2] is 0.5: restart flags must be whole numbers"),
  list(bad(r, restarts = c(0, NA, 0)), "restarts[2] is NA: restart flags must be whole numbers"),
  list(bad(r, restarts = c(0, 1, -Inf)), "restarts[3] is -Inf: restart flags must be whole numbers"),

  list(bad(h, on_zero = "zero"), "on_zero must be \"error\" or \"nan\"; got a character vector of length 1: \"zero\""),
  list(bad(h, on_zero = NA), "on_zero must be \"error\" or \"nan\"; got a logical vector of length 1: NA"),
  list(bad(h, check = "yes"), "check must be TRUE or FALSE; got a character vector of length 1: \"yes\""),
  list(bad(h, check = c(TRUE, TRUE)), "check must be TRUE or FALSE; got a logical vector of length 2: TRUE, TRUE"))

test_that("each invalid argument stops with a message naming it and what was given", {
  for (case in cases) {
    error <- expect_error(do.call(orvanel_smooth, case[[1]]), class = "orvanel_error")
    for (fragment in case[-1]) expect_match(conditionMessage(error), fragment, fixed = TRUE)
    expect_error(do.call(orvanel_filter, case[[1]]), conditionMessage(error), fixed = TRUE)
  }
})

test_that("sizes beyond the library's 32-bit counts are refused before any call", {
  limit <- .Machine$integer.max
  expect_error(orvanel:::check_sizes(2^16, 2^15, 1), paste0(
    "likelihoods has T x K = 2,147,483,648 elements; the library takes at most ",
    format(limit, big.mark = ",")), fixed = TRUE)
  expect_error(orvanel:::check_sizes(1, 46341, 1), "transition has K x K x M = 2,147,488,281 elements",
               fixed = TRUE)
  expect_error(orvanel:::check_sizes(1, 2^10, 2^11), "transition has K x K x M = 2,147,483,648 elements",
               fixed = TRUE)
  expect_silent(orvanel:::check_sizes(2^16, 2^15 - 1, 1))
  expect_silent(orvanel:::check_sizes(1, 2^10, 2^11 - 1))
})
