# Emission families: how each hidden state emits its observation. An emission is a list
# of class c("orvanel_<family>", "orvanel_emission") with its parameters and n_states;
# five S3 generics make a family, so that a user adds one by writing their methods:
# emission_check (one sequence as the family reads it), emission_log_likelihood (the
# T x K matrix of log p(x_t | k)), emission_reestimate (the maximiser of the posterior-
# weighted log-likelihood, the M-step), emission_sample (an observation per state of a
# path) and emission_n_parameters (free parameters, for AIC and BIC).

emission_check <- function(emission, observations) UseMethod("emission_check")
emission_log_likelihood <- function(emission, observations) UseMethod("emission_log_likelihood")
emission_reestimate <- function(emission, observations, weights) UseMethod("emission_reestimate")
emission_sample <- function(emission, states) UseMethod("emission_sample")
emission_n_parameters <- function(emission) UseMethod("emission_n_parameters")

relative_variance_floor <- 1e-6

new_emission <- function(family, n_states, ...) {
  structure(list(n_states = n_states, ...), class = c(paste0("orvanel_", family), "orvanel_emission"))
}

check_probabilities <- function(x, name) {
  if (!is.numeric(x) || any(!is.finite(x)) || any(x < 0))
    fail(name, " must hold finite, non-negative probabilities; got ", describe(x))
  storage.mode(x) <- "double"
  x
}

check_rows_sum_to_one <- function(x, name) {
  sums <- rowSums(x)
  bad <- which(abs(sums - 1) > 1e-9)[1L]
  if (!is.na(bad)) fail(name, "[", bad, ", ] sums to ", format(sums[[bad]], digits = 15), ", not 1")
}

check_symbols <- function(x, upper = Inf) {
  if (!is.numeric(x) || !is_vector(x) || any(!is.finite(x)) || any(x != round(x)))
    fail("observations must be a vector of whole numbers, one per step; got ", describe(x))
  bad <- which(x < (if (is.finite(upper)) 1 else 0) | x > upper)[1L]
  if (!is.na(bad))
    fail("observations[", bad, "] is ", format(x[[bad]]), ": expected ",
         if (is.finite(upper)) paste0("symbols in 1..", upper) else "counts >= 0")
  as.vector(x)
}

# -- categorical: symbols 1..S, probabilities[k, s] the chance that state k emits s ------

orvanel_categorical <- function(probabilities) {
  probabilities <- check_probabilities(probabilities, "probabilities")
  if (length(dim(probabilities)) != 2L) fail("probabilities must be a K x S matrix; got ", describe(probabilities))
  check_rows_sum_to_one(probabilities, "probabilities")
  new_emission("categorical", nrow(probabilities), probabilities = probabilities)
}

emission_check.orvanel_categorical <- function(emission, observations)
  check_symbols(observations, ncol(emission$probabilities))

emission_log_likelihood.orvanel_categorical <- function(emission, observations)
  log(t(emission$probabilities))[observations, , drop = FALSE]

emission_reestimate.orvanel_categorical <- function(emission, observations, weights) {
  counts <- crossprod(weights, outer(observations, seq_len(ncol(emission$probabilities)), "==") * 1)
  orvanel_categorical(counts / rowSums(counts))
}

emission_sample.orvanel_categorical <- function(emission, states)
  vapply(states, function(k) sample.int(ncol(emission$probabilities), 1L, prob = emission$probabilities[k, ]),
         integer(1))

emission_n_parameters.orvanel_categorical <- function(emission) length(emission$probabilities) - emission$n_states

# -- Poisson: counts, rates[k] the mean count of state k --------------------------------

orvanel_poisson <- function(rates) {
  rates <- check_probabilities(rates, "rates")
  new_emission("poisson", length(rates), rates = as.vector(rates))
}

emission_check.orvanel_poisson <- function(emission, observations) check_symbols(observations)

emission_log_likelihood.orvanel_poisson <- function(emission, observations) {
  # x log(rate) is 0 for x = 0 even where the rate is 0 (a state that only emits zeros).
  counts <- outer(observations, emission$rates, function(x, rate) ifelse(x > 0, x * log(rate), 0))
  sweep(counts, 2L, emission$rates) - lgamma(observations + 1)
}

emission_reestimate.orvanel_poisson <- function(emission, observations, weights)
  orvanel_poisson(as.vector(crossprod(weights, observations)) / colSums(weights))

emission_sample.orvanel_poisson <- function(emission, states) stats::rpois(length(states), emission$rates[states])

emission_n_parameters.orvanel_poisson <- function(emission) emission$n_states

# -- Gaussian: means K (scalars) or K x D; variances K, K x D ("diag") or D x D x K ------

orvanel_gaussian <- function(means, covariances, covariance = c("full", "diag"), variance_floor = NULL) {
  covariance <- match.arg(covariance)
  if (!is.numeric(means) || any(!is.finite(means)))
    fail("means must be finite numbers, a vector of K or a K x D matrix; got ", describe(means))
  scalar <- is_vector(means)
  means <- matrix(as.double(means), nrow = if (scalar) length(means) else nrow(means))
  K <- nrow(means)
  D <- ncol(means)
  if (scalar) covariance <- "diag"
  expected <- if (covariance == "diag") c(K, D) else c(D, D, K)
  shape <- if (is.null(dim(covariances))) length(covariances) else dim(covariances)
  if (scalar && identical(as.numeric(shape), as.numeric(K))) covariances <- matrix(covariances, K)
  if (!is.numeric(covariances) || !identical(as.numeric(dim(covariances)), as.numeric(expected)))
    fail("covariances must be ", paste(expected, collapse = " x "), " (covariance = \"", covariance,
         "\", K = ", K, ", D = ", D, "); got ", describe(covariances))
  variances <- if (covariance == "diag") covariances else
    apply(covariances, 3L, function(s) eigen(s, symmetric = TRUE, only.values = TRUE)$values)
  if (any(!is.finite(covariances)) || any(variances <= 0))
    fail("covariances must be finite and positive definite; got ", describe(covariances))
  storage.mode(covariances) <- "double"
  new_emission("gaussian", K, means = means, covariances = covariances, covariance = covariance,
               scalar = scalar, variance_floor = if (!is.null(variance_floor)) rep_len(as.double(variance_floor), D))
}

emission_check.orvanel_gaussian <- function(emission, observations) {
  D <- ncol(emission$means)
  if (emission$scalar && is_vector(observations)) observations <- matrix(observations)
  if (!is.numeric(observations) || length(dim(observations)) != 2L || ncol(observations) != D)
    fail("observations must be a T x ", D, " numeric matrix", if (emission$scalar) " or a vector",
         "; got ", describe(observations))
  bad <- which(!is.finite(observations))[1L]
  if (!is.na(bad)) fail(element("observations", observations, bad), " is ", format(observations[[bad]]),
                        ": observations must be finite")
  storage.mode(observations) <- "double"
  observations
}

emission_log_likelihood.orvanel_gaussian <- function(emission, observations) {
  D <- ncol(emission$means)
  matrix(vapply(seq_len(emission$n_states), function(k) {
    difference <- sweep(observations, 2L, emission$means[k, ])
    if (emission$covariance == "diag") {
      squares <- rowSums(sweep(difference^2, 2L, emission$covariances[k, ], "/"))
      log_determinant <- sum(log(emission$covariances[k, ]))
    } else {
      cholesky <- chol(emission$covariances[, , k])
      squares <- colSums(backsolve(cholesky, t(difference), transpose = TRUE)^2)
      log_determinant <- 2 * sum(log(diag(cholesky)))
    }
    -0.5 * (squares + log_determinant + D * log(2 * pi))
  }, numeric(nrow(observations))), nrow(observations))
}

# The stated floor: variance_floor, else 1e-6 times the variance (over all steps, divided
# by their number) of each dimension of the observations, 1e-6 where they are constant.
variance_floor <- function(emission, observations) {
  if (!is.null(emission$variance_floor)) return(emission$variance_floor)
  spread <- colMeans(sweep(observations, 2L, colMeans(observations))^2)
  relative_variance_floor * ifelse(spread > 0, spread, 1)
}

emission_reestimate.orvanel_gaussian <- function(emission, observations, weights) {
  floor <- variance_floor(emission, observations)
  occupancy <- colSums(weights)
  means <- crossprod(weights, observations) / occupancy
  floored <- integer()
  covariances <- emission$covariances
  for (k in seq_len(emission$n_states)) {
    difference <- sweep(observations, 2L, means[k, ])
    weighted <- difference * weights[, k]
    if (emission$covariance == "diag") {
      variances <- colSums(weighted * difference) / occupancy[[k]]
      if (any(variances < floor)) floored <- c(floored, k)
      covariances[k, ] <- pmax(variances, floor)
      next
    }
    matrix <- crossprod(weighted, difference) / occupancy[[k]]
    # The floor bounds the eigenvalues in the coordinates whitened by the floor, where the
    # bounded maximiser clips them.
    scale <- outer(sqrt(floor), sqrt(floor))
    decomposition <- eigen(matrix / scale, symmetric = TRUE)
    if (min(decomposition$values) < 1) {
      floored <- c(floored, k)
      vectors <- decomposition$vectors
      matrix <- vectors %*% (pmax(decomposition$values, 1) * t(vectors)) * scale
    }
    covariances[, , k] <- (matrix + t(matrix)) / 2
  }
  if (length(floored))
    warning(structure(list(message = paste0("Gaussian: the variance of state(s) ", paste(floored, collapse = ", "),
                                            " fell below its floor ", paste(format(floor), collapse = ", "),
                                            " and was held there (the state(s) collapsed onto too few observations)"),
                           call = NULL), class = c("orvanel_variance_floor", "warning", "condition")))
  orvanel_gaussian(if (emission$scalar) as.vector(means) else means,
                   if (emission$scalar) as.vector(covariances) else covariances,
                   emission$covariance, floor)
}

emission_sample.orvanel_gaussian <- function(emission, states) {
  D <- ncol(emission$means)
  noise <- matrix(stats::rnorm(length(states) * D), ncol = D)
  draws <- if (emission$covariance == "diag") emission$means[states, , drop = FALSE] +
    noise * sqrt(emission$covariances[states, , drop = FALSE])
  else {
    factors <- lapply(seq_len(emission$n_states), function(k) chol(emission$covariances[, , k]))
    emission$means[states, , drop = FALSE] + t(vapply(seq_along(states), function(t)
      as.vector(noise[t, ] %*% factors[[states[[t]]]]), numeric(D)))
  }
  if (emission$scalar) as.vector(draws) else draws
}

emission_n_parameters.orvanel_gaussian <- function(emission) {
  D <- ncol(emission$means)
  emission$n_states * (D + if (emission$covariance == "diag") D else D * (D + 1) / 2)
}

# -- fixed: the observations are the T x K (log-)likelihoods; nothing is re-estimated ----

orvanel_fixed <- function(n_states, log = FALSE) new_emission("fixed", as.integer(n_states), log = isTRUE(log))

emission_check.orvanel_fixed <- function(emission, observations) {
  if (!is.numeric(observations) || length(dim(observations)) != 2L || ncol(observations) != emission$n_states)
    fail("observations must be the T x ", emission$n_states, " matrix of ", if (emission$log) "log-",
         "likelihoods; got ", describe(observations))
  if (emission$log && any(is.nan(observations) | observations == Inf))
    fail("observations must be log-likelihoods below +Inf")
  if (!emission$log) check_weights(observations, "observations") else observations
}

emission_log_likelihood.orvanel_fixed <- function(emission, observations)
  if (emission$log) observations else log(observations)

emission_reestimate.orvanel_fixed <- function(emission, observations, weights) emission

emission_sample.orvanel_fixed <- function(emission, states)
  fail("a fixed emission (the user's own likelihoods) has no distribution to sample from")

emission_n_parameters.orvanel_fixed <- function(emission) 0

# -- random starts of orvanel_fit ---------------------------------------------------------

random_emission <- function(family, observations, n_states, covariance) {
  switch(family,
    categorical = {
      symbols <- unlist(lapply(observations, check_symbols))
      frequencies <- tabulate(symbols, max(symbols)) + 1
      draws <- matrix(stats::rgamma(n_states * length(frequencies), rep(frequencies, each = n_states)), n_states)
      orvanel_categorical(draws / rowSums(draws))
    },
    poisson = {
      counts <- unlist(lapply(observations, check_symbols))
      orvanel_poisson(sort(counts[sample.int(length(counts), n_states, replace = TRUE)]) + stats::runif(n_states))
    },
    gaussian = {
      scalar <- is_vector(observations[[1L]])
      joined <- do.call(rbind, lapply(observations, as.matrix))
      means <- joined[sample.int(nrow(joined), n_states), , drop = FALSE]
      spread <- stats::cov(joined)
      if (scalar) orvanel_gaussian(as.vector(means), rep(spread[1L, 1L], n_states))
      else if (covariance == "diag") orvanel_gaussian(means, matrix(diag(spread), n_states, ncol(joined), byrow = TRUE),
                                                      "diag")
      else orvanel_gaussian(means, array(spread, c(dim(spread), n_states)))
    },
    fixed = orvanel_fixed(n_states),
    fail("emission must be \"categorical\", \"poisson\", \"gaussian\", \"fixed\" or an orvanel_emission; got ",
         describe(family)))
}

print.orvanel_emission <- function(x, ...) {
  cat("orvanel emission: ", sub("orvanel_", "", class(x)[[1L]]), ", ", x$n_states, " states\n", sep = "")
  parameters <- x[setdiff(names(x), c("n_states", "scalar"))]
  utils::str(parameters[!vapply(parameters, is.null, logical(1))], give.head = FALSE, no.list = TRUE)
  invisible(x)
}
