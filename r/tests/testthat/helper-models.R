# Models shared by the tests: the small worked examples, seeded random chains, and the
# drivers called directly through .C, as a user of the C interface would call them.

homogeneous_example <- list(
  likelihoods = matrix(c(0.9, 0.1, 0.2, 0.8), 2),
  initial = c(0.5, 0.5),
  transition = matrix(c(0.7, 0.4, 0.3, 0.6), 2))

annotated_example <- list(
  likelihoods = matrix(c(0.9, 0.1, 0.5, 0.2, 0.8, 0.5), 3),
  initial = matrix(c(0.5, 0.5, 0.9, 0.1), 2),
  transition = matrix(c(0.7, 0.4, 0.3, 0.6, 0.1, 0.2, 0.9, 0.8), 2),
  classes = c(2, 1, 2))

restarting_example <- c(annotated_example, list(restarts = c(0, 1, 0)))

smooth <- function(model, ...) do.call(orvanel_smooth, c(model, list(...)))

# The numbers of a fit, without the description of its model.
decoded <- function(fit) unclass(fit)[intersect(c("filtered", "predicted", "smoothed", "log_likelihood"), names(fit))]

# A chain of T steps over K states and M classes, with restarts at about one step in ten.
random_model <- function(T, K, M, seed) {
  set.seed(seed)
  stochastic_rows <- function(n, m) {
    x <- matrix(stats::runif(n * m), n, m)
    x / rowSums(x)
  }
  list(likelihoods = matrix(stats::rexp(T * K), T, K),
       initial = t(stochastic_rows(M, K)),
       transition = do.call(cbind, replicate(M, stochastic_rows(K, K), simplify = FALSE)),
       classes = sample.int(M, T, replace = TRUE),
       restarts = stats::rbinom(T, 1, 0.1))
}

# The first library, liborvanel, beside the second that the package loaded: its drivers
# are what the package's results are compared with.
drivers_library <- function() {
  file <- file.path(dirname(orvanel_load()[["path"]]), orvanel:::library_file_name(name = "orvanel"))
  loaded <- Find(function(dll) identical(dll[["path"]], file), getLoadedDLLs())
  if (is.null(loaded)) dyn.load(file) else loaded
}

# The forward and backward calls of one variant through .C, with the model's arrays (NaN
# allowed: F is NaN from a zero normaliser on): the arrays passed to each driver and the
# arrays that .C returns after the call.
driver_calls <- function(model) {
  dll <- drivers_library()
  call <- function(name, ...) {
    passed <- list(...)
    list(passed = passed, returned = do.call(.C, c(list(getNativeSymbolInfo(name, dll)), passed, NAOK = TRUE)))
  }
  E <- as.double(model$likelihoods); A <- as.double(model$transition)
  init <- as.double(model$initial)
  T <- nrow(model$likelihoods); K <- ncol(model$likelihoods)
  n <- T * K
  if (is.null(model$classes)) {
    forward <- call("Forward", E, init, A, T, K, F = double(n))
    backward <- call("Backward", forward$returned$F, A, T, K, Tau = double(n), G = double(n))
  } else if (is.null(model$restarts)) {
    a <- as.integer(model$classes); M <- ncol(model$initial)
    forward <- call("Forward_Annot", E, init, A, a, T, K, M, F = double(n))
    backward <- call("Backward_Annot", forward$returned$F, A, a, T, K, M, Tau = double(n), G = double(n))
  } else {
    a <- as.integer(model$classes); r <- as.integer(model$restarts); M <- ncol(model$initial)
    forward <- call("Forward_Annot_restart0", E, init, A, a, r, T, K, M, F = double(n))
    backward <- call("Backward_Annot_restart0", init, forward$returned$F, A, a, r, T, K, M,
                     Tau = double(n), G = double(n))
  }
  list(forward = forward, backward = backward)
}

# The drivers' results as T x K matrices.
direct_drivers <- function(model) {
  calls <- driver_calls(model)
  T <- nrow(model$likelihoods); K <- ncol(model$likelihoods)
  list(filtered = matrix(calls$forward$returned$F, T, K), predicted = matrix(calls$backward$returned$G, T, K),
       smoothed = matrix(calls$backward$returned$Tau, T, K))
}

# Sum over t of log c_t, written out step by step and state by state, with R's log: the
# library's own logarithm is within 1 ulp of it, term by term.
log_likelihood_by_steps <- function(model, predicted) {
  E <- model$likelihoods
  start <- if (is.null(model$classes)) model$initial else model$initial[, model$classes[1]]
  total <- 0
  for (t in seq_len(nrow(E))) {
    weight <- if (t == 1) start else predicted[t, ]
    normaliser <- 0
    for (k in seq_len(ncol(E))) normaliser <- normaliser + weight[k] * E[t, k]
    total <- total + log(normaliser)
  }
  total
}

# Within half a unit of the sixth decimal, the worked examples' precision.
expect_figures <- function(actual, expected) {
  expect_lte(max(abs(as.vector(actual) - as.vector(expected))), 5e-7)
}
