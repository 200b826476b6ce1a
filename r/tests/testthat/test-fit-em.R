# The EM iteration of the library's families: missing values, sequence weights, known
# states, and the exact sums that make a fit independent of how its sequences are given.

gaps_model <- orvanel_model(c(0.5, 0.5), rbind(c(0.75, 0.25), c(0.375, 0.625)),
                            orvanel_gaussian(rbind(c(0, 1), c(2, -1)), rbind(c(1, 0.5), c(2, 1)), "diag"))
gaps <- rbind(c(0.1, 0.9), c(NA, NA), c(2.2, NA), c(NA, -0.5), c(1, 1), c(NA, NA), c(2.5, -1.5))

test_that("a sequence with gaps decodes as if its missing steps had likelihood 1 in every state", {
  logs <- direct_log_densities(gaps_model$emission, gaps)
  enumerated <- enumerate_statistics(logs, gaps_model$initial, gaps_model$transition)
  expect_equal(predict(gaps_model, gaps)$smoothed, enumerated$posteriors, tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(logLik(gaps_model, gaps), enumerated$log_likelihood, tolerance = 1e-13)
  paths <- all_paths(nrow(gaps), 2)
  joint <- path_log_weights(paths, matrix(gaps_model$initial, 2), array(gaps_model$transition, c(2, 2, 1)), NULL, NULL) +
    rowSums(matrix(logs[cbind(rep(seq_len(nrow(gaps)), each = nrow(paths)), as.vector(paths))], nrow(paths)))
  expect_identical(predict(gaps_model, gaps, type = "viterbi")$path, as.integer(paths[which.max(joint), ]))
  # the fit's first log-likelihood is the decoder's, bit for bit
  fitted <- orvanel_fit(gaps, 2, start = gaps_model, max_iter = 0)
  expect_identical(fitted$trace, logLik(gaps_model, gaps))
})

# Sequences of a model, a fifth of their values missing.
with_gaps <- function(model, lengths, seed, ...) {
  set.seed(seed)
  lapply(lengths, function(T) {
    x <- simulate(model, steps = T, ...)$observations
    x[stats::runif(length(x)) < 0.2] <- NA
    x
  })
}

monotone_cases <- list(
  categorical = list(orvanel_categorical(rbind(c(0.5, 0.25, 0.25), c(0.125, 0.125, 0.75)))),
  poisson = list(orvanel_poisson(c(1, 6))),
  gaussian = list(orvanel_gaussian(c(-1, 2), c(1, 0.5))),
  "gaussian diagonal" = list(gaps_model$emission),
  "gaussian full" = list(orvanel_gaussian(rbind(c(0, 1), c(2, -1)), array(c(1, 0.5, 0.5, 1, 2, -0.5, -0.5, 1), c(2, 2, 2)))),
  bernoulli = list(orvanel_bernoulli(rbind(c(0.1, 0.8, 0.5), c(0.9, 0.3, 0.5)))),
  "bernoulli, weights and known states" = list(orvanel_bernoulli(rbind(c(0.1, 0.8), c(0.9, 0.3))),
                                               weights = c(1, 0.5, 3), known = list(c(1, rep(NA, 39)), NULL, NULL)),
  "gaussian full, restarting chain" = list(orvanel_gaussian(rbind(c(0, 1), c(2, -1)),
                                                            array(c(1, 0.5, 0.5, 1, 2, -0.5, -0.5, 1), c(2, 2, 2))),
                                           classes = TRUE))

test_that("the log-likelihood of a fit never decreases, with missing values, weights and known states", {
  for (name in names(monotone_cases)) {
    case <- monotone_cases[[name]]
    chained <- isTRUE(case$classes)
    truth <- if (chained) orvanel_model(cbind(c(0.5, 0.5), c(0.9, 0.1)), array(c(0.8, 0.3, 0.2, 0.7, 0.5, 0.1, 0.5, 0.9),
                                                                               c(2, 2, 2)), case[[1L]])
             else orvanel_model(c(0.6, 0.4), rbind(c(0.9, 0.1), c(0.2, 0.8)), case[[1L]])
    classes <- if (chained) rep(list(rep(1:2, each = 20)), 3)
    restarts <- if (chained) rep(list(rep(c(0, 0, 0, 1), 10)), 3)
    x <- with_gaps(truth, c(40, 40, 40), 7, classes = classes[[1L]], restarts = restarts[[1L]])
    known <- if (!is.null(case$known)) lapply(case$known, function(k) if (!is.null(k)) k else rep(NA, 40))
    start <- orvanel:::with_parameters(truth, truth$initial, truth$transition,
                                       if (inherits(truth$emission, "orvanel_bernoulli"))
                                         orvanel_bernoulli(0.5 + (truth$emission$probabilities - 0.5) / 2)
                                       else truth$emission)
    fitted <- suppressWarnings(orvanel_fit(x, 2, classes = classes, restarts = restarts, start = start, max_iter = 25,
                                           tol = 0, weights = case$weights, known = known))
    # tol = 0 stops at the first iteration that gains nothing: at the optimum, to rounding
    expect_true(length(fitted$trace) > 10 && all(is.finite(fitted$trace)), label = name)
    expect_gte(min(diff(fitted$trace)), -1e-12 * max(abs(fitted$trace)), label = name)
  }
})

test_that("a weight counts a sequence so many times, 0 leaves it out, and neither the order of the sequences nor the threads change a bit", {
  emission <- orvanel_gaussian(rbind(c(0, 1), c(2, -1)), array(c(1, 0.5, 0.5, 1, 2, -0.5, -0.5, 1), c(2, 2, 2)),
                               variance_floor = c(1e-4, 1e-4))
  start <- orvanel_model(c(0.5, 0.5), rbind(c(0.75, 0.25), c(0.375, 0.625)), emission)
  x <- with_gaps(start, c(30, 50, 20), 3)
  fit <- function(observations, weights = NULL, threads = 0) {
    result <- orvanel_fit(observations, 2, start = start, max_iter = 6, tol = 0, weights = weights, threads = threads)
    result[c("model", "trace")]
  }
  expect_identical(fit(x[c(1, 2, 3)], c(2, 1, 1)), fit(x[c(1, 1, 2, 3)]))
  expect_identical(fit(x, c(1, 0, 1)), fit(x[c(1, 3)]))
  expect_identical(fit(x[c(3, 1, 2)]), fit(x))
  expect_identical(fit(x, threads = 1), fit(x, threads = 3))
  expect_error(fit(x, c(1, 1)), "weights must be a vector of one weight per sequence \\(3\\)")
  expect_error(fit(x, c(1, -1, 1)), "weights\\[2\\] is -1: weights must be non-negative")
  expect_error(fit(x, c(0, 0, 0)), "weights: every sequence weighs 0")
  # the R path of the other families weighs sequences as well, to rounding
  fixed <- orvanel_model(start$initial, start$transition, orvanel_fixed(2, log = TRUE))
  logs <- lapply(x, function(s) emission_log_likelihood(emission, s))
  r_path <- function(observations, weights = NULL)
    orvanel_fit(observations, 2, start = fixed, max_iter = 6, tol = 0, weights = weights)[c("model", "trace")]
  expect_equal(r_path(logs, c(2, 0, 1)), r_path(logs[c(1, 1, 3)]), tolerance = 1e-13)
  chain <- orvanel_fit(x, 2, start = start, max_iter = 6, tol = 0, weights = c(2, 0, 1), fixed = "emission")
  expect_equal(r_path(logs, c(2, 0, 1))$model[c("initial", "transition")], chain$model[c("initial", "transition")],
               tolerance = 1e-12)
})

test_that("known states rule the other states out, in the library's fit as in the R path's and in decoding", {
  x <- with_gaps(gaps_model, 60, 5)[[1L]]
  known <- rep(NA, 60)
  known[c(1, 10, 11, 40)] <- c(2, 1, 1, 2)
  logs <- direct_log_densities(gaps_model$emission, x)
  masked <- logs
  masked[cbind(c(1, 10, 11, 40), 3 - c(2, 1, 1, 2))] <- -Inf
  first <- orvanel_fit(x, 2, start = gaps_model, known = known, max_iter = 0)$trace
  expect_equal(first, orvanel_filter(masked, gaps_model$initial, gaps_model$transition, log = TRUE)$log_likelihood,
               tolerance = 1e-13)
  library <- orvanel_fit(x, 2, start = gaps_model, known = known, max_iter = 5, tol = 0, fixed = "emission")
  fixed <- orvanel_model(gaps_model$initial, gaps_model$transition, orvanel_fixed(2, log = TRUE))
  r_path <- orvanel_fit(logs, 2, start = fixed, known = known, max_iter = 5, tol = 0, fixed = "emission")
  expect_equal(library$trace, r_path$trace, tolerance = 1e-12)
  expect_equal(library$model$transition, r_path$model$transition, tolerance = 1e-12)
  expect_equal(library$model$initial, r_path$model$initial, tolerance = 1e-12)
  pinned <- predict(gaps_model, x, known = known)$smoothed
  expect_identical(pinned[cbind(c(1, 10, 11, 40), 3 - c(2, 1, 1, 2))], rep(0, 4))
  expect_identical(logLik(gaps_model, x, known = known), first)
  expect_error(orvanel_fit(x, 2, start = gaps_model, known = replace(known, 2, 3)),
               "known\\[2\\] is 3: known states must lie in 1..K = 1..2")
  never <- orvanel_categorical(rbind(c(1, 0), c(0.5, 0.5)))
  expect_error(orvanel_fit(c(1, 2, 2, 1), 2, start = orvanel_model(c(0.5, 0.5), matrix(0.5, 2, 2), never),
                           known = c(NA, 1, NA, NA)),
               "no state can explain step 2", class = "orvanel_zero_normaliser")
})

test_that("marks with a fifth missing fit as well as the complete marks of four fifths of the steps", {
  truth <- orvanel_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.1, 0.9)),
                         orvanel_bernoulli(rbind(c(0.1, 0.7, 0.9, 0.2), c(0.8, 0.2, 0.6, 0.5))))
  simulated <- simulate(truth, seed = 8, steps = 5000)$observations
  start <- orvanel_model(c(0.5, 0.5), rbind(c(0.8, 0.2), c(0.2, 0.8)),
                         orvanel_bernoulli(rbind(c(0.3, 0.6, 0.7, 0.4), c(0.6, 0.4, 0.5, 0.5))))
  error <- function(x) {
    fitted <- orvanel_fit(x, 2, start = start, max_iter = 200)$model
    max(abs(fitted$emission$probabilities - truth$emission$probabilities), abs(fitted$transition - truth$transition))
  }
  gapped <- simulated
  gapped[stats::runif(length(gapped)) < 0.2] <- NA
  complete <- error(simulated[1:4000, ])
  expect_lt(complete, 0.05)
  expect_lt(error(gapped), 1.5 * complete)
})

test_that("min_iter runs at least so many iterations before tol may stop them", {
  x <- with_gaps(gaps_model, 40, 2)[[1L]]
  expect_length(orvanel_fit(x, 2, start = gaps_model, tol = 1, max_iter = 10)$trace, 2)
  expect_length(orvanel_fit(x, 2, start = gaps_model, tol = 1, min_iter = 4, max_iter = 10)$trace, 5)
  expect_error(orvanel_fit(x, 2, start = gaps_model, min_iter = 11, max_iter = 10), "min_iter must be one whole number in 0..10")
})

test_that("a k-means start takes the centres of the clusters, reproducibly under a seed", {
  set.seed(1)
  x <- c(stats::rnorm(200, -5), stats::rnorm(200, 5))
  x[c(3, 300)] <- NA
  start <- function(seed) orvanel_fit(x, 2, seed = seed, init = "kmeans", max_iter = 0)$model$emission
  expect_identical(start(4), start(4))
  expect_equal(sort(start(4)$means), c(mean(x[1:200], na.rm = TRUE), mean(x[201:400], na.rm = TRUE)))
  expect_error(orvanel_fit(x, 2, "poisson", init = "kmeans"), "init = \"kmeans\" draws the means of a random Gaussian")
  expect_error(orvanel_fit(c(1, 1, 1, NA), 2, init = "kmeans"), "1 distinct complete steps, fewer than the n_states = 2")
})

test_that("several lengths simulate one sequence of each, as the same seed draws them one by one", {
  model <- orvanel_model(cbind(c(0.5, 0.5), c(0.9, 0.1)), array(c(0.8, 0.3, 0.2, 0.7, 0.5, 0.1, 0.5, 0.9), c(2, 2, 2)),
                         orvanel_bernoulli(rbind(c(0.1, 0.8), c(0.9, 0.3))))
  classes <- list(rep(1:2, 5), rep(2, 3))
  drawn <- simulate(model, seed = 6, steps = c(10, 3), classes = classes)
  expect_identical(lapply(drawn, function(x) dim(x$observations)), list(c(10L, 2L), c(3L, 2L)))
  set.seed(6)
  expect_identical(drawn, list(simulate(model, steps = 10, classes = classes[[1L]]),
                               simulate(model, steps = 3, classes = classes[[2L]])))
  expect_error(simulate(model, nsim = 2, steps = c(10, 3), classes = classes), "nsim must be 1 when steps gives several")
  expect_error(simulate(model, steps = c(10, 0), classes = classes), "sequence 2: steps must be one whole number in 1..")
})
