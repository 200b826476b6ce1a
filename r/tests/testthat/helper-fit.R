# Every state path of a small chain weighed one by one (K <= 3, T <= 7), written apart from
# the package: path weights, posterior expected counts and log-likelihood, for the M-step,
# the E-step and the sampler to be compared with.

all_paths <- function(T, K) as.matrix(expand.grid(rep(list(seq_len(K)), T)))

# The log chain weight of every path: initial[s_1, a_1], then transition[s_t, s_t+1, a_t+1],
# or initial[s_t, a_t+1] across a restart after step t.
path_log_weights <- function(paths, initial, transition, classes, restarts) {
  T <- ncol(paths)
  a <- if (is.null(classes)) rep(1L, T) else classes
  r <- if (is.null(restarts)) logical(T) else restarts != 0
  log_weight <- log(initial[cbind(paths[, 1L], a[[1L]])])
  for (t in seq_len(T - 1L)) {
    log_weight <- log_weight + if (r[[t]]) log(initial[cbind(paths[, t], a[[t + 1L]])])
                               else log(transition[cbind(paths[, t], paths[, t + 1L], a[[t + 1L]])])
  }
  log_weight
}

enumerate_statistics <- function(logs, initial, transition, classes = NULL, restarts = NULL) {
  T <- nrow(logs)
  K <- ncol(logs)
  initial <- matrix(initial, K)
  transition <- array(transition, c(K, K, ncol(initial)))
  a <- if (is.null(classes)) rep(1L, T) else classes
  r <- if (is.null(restarts)) logical(T) else restarts != 0
  paths <- all_paths(T, K)
  log_weight <- path_log_weights(paths, initial, transition, a, r) +
    rowSums(matrix(logs[cbind(rep(seq_len(T), each = nrow(paths)), as.vector(paths))], nrow(paths)))
  top <- max(log_weight)
  p <- exp(log_weight - top)
  total <- sum(p)
  p <- p / total
  counts_transitions <- array(0, dim(transition))
  counts_initial <- matrix(0, K, ncol(initial))
  posteriors <- matrix(0, T, K)
  for (n in seq_len(nrow(paths))) {
    s <- paths[n, ]
    counts_initial[s[[1L]], a[[1L]]] <- counts_initial[s[[1L]], a[[1L]]] + p[[n]]
    posteriors[cbind(seq_len(T), s)] <- posteriors[cbind(seq_len(T), s)] + p[[n]]
    for (t in seq_len(T - 1L)) {
      if (r[[t]]) counts_initial[s[[t]], a[[t + 1L]]] <- counts_initial[s[[t]], a[[t + 1L]]] + p[[n]]
      else counts_transitions[s[[t]], s[[t + 1L]], a[[t + 1L]]] <- counts_transitions[s[[t]], s[[t + 1L]], a[[t + 1L]]] + p[[n]]
    }
  }
  list(transitions = counts_transitions, initial = counts_initial, occupancy = colSums(posteriors),
       log_likelihood = top + log(total), posteriors = posteriors)
}

# The data of a fit of one sequence, as orvanel_fit checks it.
fit_data <- function(model, x, classes, restarts) {
  x <- orvanel:::emission_check(model$emission, x)
  list(observations = list(x), classes = list(if (!is.null(classes)) as.integer(classes)),
       restarts = if (!is.null(restarts)) list(restarts), annotated = !is.null(classes), threads = 1L)
}

# An E-step by enumeration, in the shape of the package's expectations().
enumerate_expectations <- function(model, data) {
  parts <- lapply(seq_along(data$observations), function(n)
    enumerate_statistics(orvanel:::emission_log_likelihood(model$emission, data$observations[[n]]),
                         model$initial, model$transition, data$classes[[n]],
                         if (!is.null(data$restarts)) data$restarts[[n]]))
  sum_of <- function(name) Reduce(`+`, lapply(parts, `[[`, name))
  list(transitions = sum_of("transitions"), initial = sum_of("initial"), occupancy = sum_of("occupancy"),
       log_likelihood = sum_of("log_likelihood"), posteriors = lapply(parts, `[[`, "posteriors"))
}

# Replaces the package's E-step by the enumeration for the rest of the calling test.
local_enumerated_estep <- function(env = parent.frame()) {
  namespace <- asNamespace("orvanel")
  original <- get("expectations", namespace)
  unlockBinding("expectations", namespace)
  assign("expectations", enumerate_expectations, namespace)
  withr::defer({
    assign("expectations", original, namespace)
    lockBinding("expectations", namespace)
  }, envir = env)
}
