# The chain of class 1 alone, without classes.
homogeneous_of <- function(model) {
  list(likelihoods = model$likelihoods, initial = model$initial[, 1],
       transition = model$transition[, seq_len(nrow(model$transition))])
}

variants <- list(
  homogeneous = homogeneous_of,
  annotated = function(model) model[c("likelihoods", "initial", "transition", "classes")],
  restarting = identity)

test_that("every variant returns the bits of its drivers called directly", {
  chain <- random_model(T = 60, K = 4, M = 3, seed = 1)
  for (variant in names(variants)) {
    model <- variants[[variant]](chain)
    result <- smooth(model)
    expect_identical(result[c("filtered", "predicted", "smoothed")], direct_drivers(model),
                     label = variant)
    expect_equal(result$log_likelihood, log_likelihood_by_steps(model, result$predicted), tolerance = 1e-13,
                     label = variant)
    expect_identical(decoded(do.call(orvanel_filter, model)), decoded(result)[c("filtered", "predicted", "log_likelihood")],
                     label = variant)
  }
})

test_that("restarts without classes are the single-class chain with restarts", {
  chain <- random_model(T = 40, K = 3, M = 1, seed = 3)
  plain <- list(likelihoods = chain$likelihoods, initial = chain$initial[, 1],
                transition = chain$transition, restarts = chain$restarts)
  expect_identical(smooth(plain), smooth(chain))
})

test_that("a K x K x M array and the K x (K*M) block matrix are the same transitions", {
  model <- random_model(T = 30, K = 3, M = 4, seed = 2)
  as_array <- replace(model, "transition", list(array(model$transition, c(3, 3, 4))))
  expect_identical(smooth(as_array), smooth(model))
})

test_that("one class is the homogeneous chain, and no restart the annotated chain, bit for bit", {
  model <- random_model(T = 40, K = 3, M = 1, seed = 3)
  homogeneous <- decoded(smooth(homogeneous_of(model)))
  expect_identical(decoded(smooth(model[c("likelihoods", "initial", "transition", "classes")])), homogeneous)
  expect_identical(decoded(smooth(replace(model, "restarts", list(integer(40))))), homogeneous)

  model <- random_model(T = 40, K = 3, M = 2, seed = 4)
  expect_identical(decoded(smooth(replace(model, "restarts", list(integer(40))))),
                   decoded(smooth(model[c("likelihoods", "initial", "transition", "classes")])))
})

test_that("inputs of other storage types are converted, dimension names carried over", {
  model <- random_model(T = 20, K = 2, M = 2, seed = 5)
  expected <- smooth(model)

  converted <- model
  converted$restarts <- model$restarts == 1 # logical flags
  converted$classes <- as.double(model$classes)
  expect_identical(smooth(converted), expected)
  converted$restarts <- model$restarts * -7 # any non-zero flag is a restart
  expect_identical(smooth(converted), expected)

  counts <- random_model(T = 20, K = 2, M = 2, seed = 6)
  counts$likelihoods[] <- sample(0:5, 40, replace = TRUE) + 1
  integral <- replace(counts, "likelihoods", list(matrix(as.integer(counts$likelihoods), 20)))
  expect_identical(smooth(integral), smooth(counts))

  named <- model
  dimnames(named$likelihoods) <- list(NULL, c("calm", "storm"))
  result <- smooth(named)
  for (part in c("filtered", "predicted", "smoothed"))
    expect_identical(colnames(result[[part]]), c("calm", "storm"))
})

test_that("the drivers hand back every array they read with its bits, -0 included", {
  chain <- random_model(T = 10, K = 2, M = 2, seed = 7)
  chain$likelihoods[3, 1] <- -0
  chain$transition[2, 3] <- -0
  for (variant in names(variants)) {
    for (call in driver_calls(variants[[variant]](chain))) {
      for (i in which(!names(call$passed) %in% c("F", "Tau", "G")))
        expect_true(identical(call$returned[[i]], call$passed[[i]], num.eq = FALSE), label = paste(variant, i))
    }
  }
})
