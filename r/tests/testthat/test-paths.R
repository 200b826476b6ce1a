# orvanel_smooth_many, orvanel_viterbi, orvanel_expected_counts and orvanel_sample_paths:
# enumeration of every path of a small chain, thread counts, log-likelihoods, refusals.

# Every path of a model (rows, 1-based states) and its weight.
enumerate_paths <- function(model) {
  E <- model$likelihoods
  T <- nrow(E); K <- ncol(E)
  a <- if (is.null(model$classes)) rep(1, T) else model$classes
  r <- if (is.null(model$restarts)) rep(0, T) else model$restarts
  init <- matrix(model$initial, K)
  A <- array(model$transition, c(K, K, ncol(init)))
  paths <- as.matrix(expand.grid(rep(list(seq_len(K)), T)))
  weights <- apply(paths, 1L, function(x) {
    w <- init[x[1], a[1]] * E[1, x[1]]
    for (t in seq_len(T)[-1]) w <- w * (if (r[t - 1]) init[x[t - 1], a[t]] else A[x[t - 1], x[t], a[t]]) * E[t, x[t]]
    w
  })
  list(paths = paths, weights = weights)
}

small <- random_model(5, 3, 2, seed = 4)
small$likelihoods[c(2, 9)] <- 0  # structural zeros

test_that("the most likely path and the expected counts are those of every path enumerated", {
  for (model in list(small[c("likelihoods", "initial", "transition", "classes")], small)) {
    all <- enumerate_paths(model)
    best <- do.call(orvanel_viterbi, model)
    expect_identical(best$path, as.integer(all$paths[which.max(all$weights), ]))
    expect_equal(best$log_weight, log(max(all$weights)), tolerance = 1e-13)

    counts <- do.call(orvanel_expected_counts, model)
    p <- all$weights / sum(all$weights)
    K <- 3; T <- 5
    r <- if (is.null(model$restarts)) rep(0, T) else model$restarts
    transitions <- array(0, c(K, K, 2)); initial <- matrix(0, K, 2); occupancy <- numeric(K)
    for (n in seq_along(p)) {
      x <- all$paths[n, ]
      initial[x[1], model$classes[1]] <- initial[x[1], model$classes[1]] + p[n]
      for (t in seq_len(T - 1)) {
        if (r[t]) initial[x[t], model$classes[t + 1]] <- initial[x[t], model$classes[t + 1]] + p[n]
        else transitions[x[t], x[t + 1], model$classes[t + 1]] <- transitions[x[t], x[t + 1], model$classes[t + 1]] + p[n]
      }
      occupancy <- occupancy + p[n] * tabulate(x, K)
    }
    expect_equal(counts$transitions, transitions, tolerance = 1e-12)
    expect_equal(counts$initial, initial, tolerance = 1e-12)
    expect_equal(counts$occupancy, occupancy, tolerance = 1e-12)
    expect_identical(counts$log_likelihood, do.call(orvanel_smooth, model)$log_likelihood)
  }
})

test_that("many sequences give the bits of one-by-one calls, whatever the threads", {
  models <- lapply(c(1, 2, 40, 7, 300, 3), function(T) random_model(T, 3, 2, seed = T))
  shared <- models[[1]][c("initial", "transition")]
  sequences <- lapply(models, `[[`, "likelihoods")
  classes <- lapply(models, `[[`, "classes")
  restarts <- lapply(models, `[[`, "restarts")
  singles <- lapply(models, function(m) decoded(do.call(orvanel_smooth, c(m[c("likelihoods", "classes", "restarts")],
                                                                          shared))))
  for (threads in c(1, 4, 0)) {
    many <- do.call(orvanel_smooth_many, c(list(sequences), shared, list(classes = classes, restarts = restarts,
                                                                        threads = threads)))
    expect_identical(lapply(many, decoded), singles)
  }
  counts <- function(threads) do.call(orvanel_expected_counts, c(list(sequences), shared,
                                                                 list(classes = classes, restarts = restarts,
                                                                      threads = threads)))
  expect_identical(counts(1), counts(3))
  expect_identical(counts(1)$log_likelihood, Reduce(`+`, lapply(singles, `[[`, "log_likelihood"), 0))
})

test_that("posterior samples are 1-based paths that depend on the seed and the sample only", {
  drawn <- orvanel_sample_paths(homogeneous_example$likelihoods, homogeneous_example$initial,
                                homogeneous_example$transition, n = 4000, seed = 3)
  expect_identical(dim(drawn), c(4000L, 2L))
  expect_true(all(drawn %in% 1:2))
  # The smoothed probabilities of step 1, to the sampling error.
  smoothed <- smooth(homogeneous_example)$smoothed
  expect_lt(abs(mean(drawn[, 1] == 1) - smoothed[1, 1]), 4 * sqrt(0.25 / 4000))
  expect_identical(orvanel_sample_paths(homogeneous_example$likelihoods, homogeneous_example$initial,
                                        homogeneous_example$transition, n = 3, seed = 3), drawn[1:3, ])
  # The draws that the Python package makes, 0-based (python/tests/test_host_bits.py).
  expect_identical(orvanel_sample_paths(homogeneous_example$likelihoods, homogeneous_example$initial,
                                        homogeneous_example$transition, n = 3, seed = 1),
                   matrix(c(2L, 1L, 1L, 2L, 2L, 1L), 3))
})

test_that("log-likelihoods decode as their rescaled twin", {
  L <- matrix(c(-3, 0, -1, -2, -5, 0, 0, -4, -1, -2), 5)  # whole numbers: the shift is exact
  # The library's exponential is correctly rounded but within a tiny fraction of an ulp of
  # a halfway point: e^0 .. e^-5 correctly rounded, not the C library's exp.
  exact_exp <- c(1, 0x1.78b56362cef38p-2, 0x1.152aaa3bf81ccp-3, 0x1.97db0ccceb0afp-5, 0x1.2c155b8213cf4p-6,
                 0x1.b993fe00d5376p-8)
  twin <- matrix(exact_exp[1 - (L - apply(L, 1, max))], nrow(L))
  model <- random_model(5, 2, 2, seed = 9)[c("initial", "transition", "classes", "restarts")]
  got <- do.call(orvanel_smooth, c(list(L - 800), model, list(log = TRUE)))
  expected <- do.call(orvanel_smooth, c(list(twin), model))
  expect_identical(decoded(got)[c("filtered", "predicted", "smoothed")],
                   decoded(expected)[c("filtered", "predicted", "smoothed")])
  expect_equal(got$log_likelihood, expected$log_likelihood + sum(apply(L, 1, max) - 800), tolerance = 1e-14)
  expect_identical(do.call(orvanel_viterbi, c(list(L - 800), model, list(log = TRUE)))$path,
                   do.call(orvanel_viterbi, c(list(twin), model))$path)
  tiny <- matrix(1e-320, 3, 2)
  expect_error(orvanel_smooth(tiny, c(1e-5, 1e-5), diag(2)), "pass their logs with log = TRUE",
               class = "orvanel_zero_normaliser")
})

refusals <- list(
  list(quote(orvanel_smooth_many(homogeneous_example$likelihoods, c(0.5, 0.5), diag(2))),
       "sequences must be a list of likelihood matrices, one per sequence; got a 2 x 2 numeric matrix"),
  list(quote(orvanel_smooth_many(list(diag(2), diag(2)), c(0.5, 0.5), diag(2), classes = list(1:2))),
       "classes must be NULL or a list of one vector per sequence (2); got a list of length 1"),
  list(quote(orvanel_smooth_many(list(diag(2), -diag(2)), c(0.5, 0.5), diag(2))),
       "sequence 2: likelihoods[1, 1] is -1: weights must be non-negative"),
  list(quote(orvanel_smooth_many(list(diag(2)), c(0.5, 0.5), diag(2), threads = -1)),
       "threads must be one whole number in 0..1024; got a numeric vector of length 1: -1"),
  list(quote(orvanel_smooth(matrix(c(0, NaN), 1), c(0.5, 0.5), diag(2), log = TRUE)),
       "likelihoods[1, 2] is NaN: log-likelihoods (log = TRUE) must be finite or -Inf"),
  list(quote(orvanel_viterbi(diag(2), c(0.5, 0.5), diag(2), log = "yes")),
       "log must be TRUE or FALSE; got a character vector of length 1: \"yes\""),
  list(quote(orvanel_sample_paths(diag(2), c(0.5, 0.5), diag(2), n = 1.5)),
       "n must be one whole number in 0..2147483647; got a numeric vector of length 1: 1.5"),
  list(quote(orvanel_sample_paths(diag(2), c(0.5, 0.5), diag(2), seed = -1)),
       "seed must be one whole number in 0..9007199254740992"),
  list(quote(orvanel_viterbi(matrix(c(1, 1, 0, 0), 2, byrow = TRUE), c(0.5, 0.5), diag(2))),
       "no state can explain row 2"))

test_that("refusals name the argument and show what was given", {
  for (case in refusals) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "orvanel_error")
})
