# Emission families: how each hidden state emits its observation. An emission is a list
# of class c("orvanel_<family>", "orvanel_emission") with its parameters and n_states;
# five S3 generics make a family, so that a user adds one by writing their methods:
# emission_check (one sequence as the family reads it), emission_log_likelihood (the
# T x K matrix of log p(x_t | k)), emission_reestimate (the maximiser of the posterior-
# weighted log-likelihood, the M-step), emission_sample (an observation per state of a
# path) and emission_n_parameters (free parameters, for AIC and BIC).
#
# The library knows four of the families (categorical, Poisson, Gaussian, Bernoulli):
# their log-densities are the library's, with its own elementary functions, and
# orvanel_fit runs their whole EM iteration there (em.R). NA (or NaN) marks a missing
# value: a step missing entirely has likelihood 1 in every state, a missing dimension of
# a diagonal Gaussian or a missing mark is left out, and a full Gaussian's partly missing
# vector has the marginal density of what is observed.

emission_check <- function(emission, observations) UseMethod("emission_check")
emission_log_likelihood <- function(emission, observations) UseMethod("emission_log_likelihood")
emission_reestimate <- function(emission, observations, weights) {
  if (inherits(emission, "orvanel_emission")) check_posterior_weights(weights, NROW(observations), emission$n_states)
  UseMethod("emission_reestimate")
}
emission_sample <- function(emission, states) {
  if (inherits(emission, "orvanel_emission")) check_states(states, emission$n_states)
  UseMethod("emission_sample")
}

# The T x K posterior weights of an M-step, finite and non-negative.
check_posterior_weights <- function(weights, T, K) {
  if (!is.numeric(weights) || !identical(as.numeric(dim(weights)), as.numeric(c(T, K))))
    fail("weights must be a ", T, " x ", K, " numeric matrix (one row per step of observations, one column per ",
         "state); got ", describe(weights))
  check_weights(weights, "weights")
}

# A path of states in 1..K.
check_states <- function(states, K) {
  if (!is.numeric(states) || !is_vector(states))
    fail("states must be a path of states in 1..K = 1..", K, "; got ", describe(states))
  bad <- which(!is.finite(states) | states != round(states) | states < 1 | states > K)[1L]
  if (!is.na(bad)) fail("states[", bad, "] is ", format(states[[bad]]), ": states must lie in 1..K = 1..", K)
}
emission_n_parameters <- function(emission) UseMethod("emission_n_parameters")

# What the generics say of an object that is no emission, or of a family without the method.
no_method <- function(generic, emission) {
  fail(generic, ": emission must be an orvanel_emission whose family has an ", generic, " method (?orvanel_emission); got ",
       if (inherits(emission, "orvanel_emission")) paste("one of class", class(emission)[[1L]]) else describe(emission))
}
emission_check.default <- function(emission, observations) no_method("emission_check", emission)
emission_log_likelihood.default <- function(emission, observations) no_method("emission_log_likelihood", emission)
emission_reestimate.default <- function(emission, observations, weights) no_method("emission_reestimate", emission)
emission_sample.default <- function(emission, states) no_method("emission_sample", emission)
emission_n_parameters.default <- function(emission) no_method("emission_n_parameters", emission)

relative_variance_floor <- 1e-6

new_emission <- function(family, n_states, ...) {
  structure(list(n_states = n_states, ...), class = c(paste0("orvanel_", family), "orvanel_emission"))
}

check_probabilities <- function(x, name, what = "probabilities") {
  if (!is.numeric(x) || any(!is.finite(x)) || any(x < 0))
    fail(name, " must hold finite, non-negative ", what, "; got ", describe(x))
  storage.mode(x) <- "double"
  x
}

check_rows_sum_to_one <- function(x, name) {
  sums <- rowSums(x)
  bad <- which(abs(sums - 1) > 1e-9)[1L]
  if (!is.na(bad)) fail(name, "[", bad, ", ] sums to ", format(sums[[bad]], digits = 15), ", not 1")
}

# Symbols (lowest = 1, counted from 1, at most highest) or counts (lowest = 0, below
# 2^53, where every whole number is a double), one per step, NA where missing.
check_symbols <- function(x, lowest, highest = if (lowest == 0) 2^53 - 1 else Inf) {
  what <- if (lowest == 1) "symbols" else "counts"
  if (!(is.numeric(x) || is.logical(x) && all(is.na(x))) || !is_vector(x) || !length(x))
    fail("observations must be a vector of ", what, " (whole numbers, NA where missing), one per step and at least ",
         "one; got ", describe(x))
  bad <- which(!is.na(x) & (!is.finite(x) | x != round(x)))[1L]
  if (!is.na(bad)) fail("observations[", bad, "] is ", format(x[[bad]]), ": ", what, " must be whole numbers")
  bad <- which(x < lowest | x > highest)[1L]
  if (!is.na(bad)) {
    if (lowest == 0) fail("observations[", bad, "] is ", format(x[[bad]]), ": counts must be >= 0 and below 2^53")
    from_zero <- all(x >= 0 & x < highest, na.rm = TRUE)
    fail("observations[", bad, "] is ", format(x[[bad]]), ": symbols are counted from 1",
         if (is.finite(highest)) paste0(", so they lie in 1..S = 1..", highest, " (S: the columns of probabilities)"),
         if (from_zero) paste0("; they all lie in 0..", max(x, na.rm = TRUE), ", as if counted from 0: pass ",
                               "observations + 1"))
  }
  as.double(as.vector(x))
}

# -- categorical: symbols 1..S, probabilities[k, s] the chance that state k emits s ------

orvanel_categorical <- function(probabilities) {
  probabilities <- check_probabilities(probabilities, "probabilities")
  if (length(dim(probabilities)) != 2L || any(dim(probabilities) < 1L))
    fail("probabilities must be a K x S matrix (K >= 1 states, S >= 1 symbols); got ", describe(probabilities))
  check_rows_sum_to_one(probabilities, "probabilities")
  new_emission("categorical", nrow(probabilities), probabilities = probabilities)
}

emission_check.orvanel_categorical <- function(emission, observations)
  check_symbols(observations, 1, ncol(emission$probabilities))

emission_log_likelihood.orvanel_categorical <- function(emission, observations) library_log_densities(emission, observations)

emission_reestimate.orvanel_categorical <- function(emission, observations, weights) {
  seen <- outer(observations, seq_len(ncol(emission$probabilities)), function(x, s) !is.na(x) & x == s)
  counts <- crossprod(weights, seen * 1)
  orvanel_categorical(counts / rowSums(counts))
}

emission_sample.orvanel_categorical <- function(emission, states)
  vapply(states, function(k) sample.int(ncol(emission$probabilities), 1L, prob = emission$probabilities[k, ]),
         integer(1))

emission_n_parameters.orvanel_categorical <- function(emission) length(emission$probabilities) - emission$n_states

# -- Poisson: counts, rates[k] the mean count of state k --------------------------------

orvanel_poisson <- function(rates) {
  rates <- check_probabilities(rates, "rates", "mean counts")
  if (!length(rates)) fail("rates must hold the mean counts of K >= 1 states; got ", describe(rates))
  new_emission("poisson", length(rates), rates = as.vector(rates))
}

emission_check.orvanel_poisson <- function(emission, observations) check_symbols(observations, 0)

emission_log_likelihood.orvanel_poisson <- function(emission, observations) library_log_densities(emission, observations)

emission_reestimate.orvanel_poisson <- function(emission, observations, weights) {
  seen <- !is.na(observations)
  orvanel_poisson(as.vector(crossprod(weights, ifelse(seen, observations, 0))) / colSums(weights * seen))
}

emission_sample.orvanel_poisson <- function(emission, states) stats::rpois(length(states), emission$rates[states])

emission_n_parameters.orvanel_poisson <- function(emission) emission$n_states

# -- Gaussian: means K (scalars) or K x D; variances K, K x D ("diag") or D x D x K ------

orvanel_gaussian <- function(means, covariances, covariance = c("full", "diag"), variance_floor = NULL) {
  covariance <- check_choice(covariance, c("full", "diag"), "covariance")
  if (!is.numeric(means) || !length(means) || any(!is.finite(means)) || length(dim(means)) > 2L)
    fail("means must be finite numbers, a vector of K >= 1 or a K x D matrix; got ", describe(means))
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
  if (covariance == "full" && all(is.finite(covariances))) {
    bad <- which(!vapply(seq_len(K), function(k) isSymmetric(matrix(covariances[, , k], D)), logical(1)))[1L]
    if (!is.na(bad)) fail("covariances[, , ", bad, "] must be symmetric")
  }
  if (any(!is.finite(covariances)) || any(if (covariance == "diag") covariances <= 0 else
    apply(covariances, 3L, function(s) eigen(s, symmetric = TRUE, only.values = TRUE)$values) <= 0))
    fail("covariances must be finite and positive definite; got ", describe(covariances))
  storage.mode(covariances) <- "double"
  if (!is.null(variance_floor) && (!is.numeric(variance_floor) || !length(variance_floor) %in% c(1L, D) ||
                                   !all(is.finite(variance_floor)) || any(variance_floor <= 0)))
    fail("variance_floor must be NULL or finite positive variances, one or one per dimension (D = ", D, "); got ",
         describe(variance_floor))
  new_emission("gaussian", K, means = means, covariances = covariances, covariance = covariance,
               scalar = scalar, variance_floor = if (!is.null(variance_floor)) rep_len(as.double(variance_floor), D))
}

emission_check.orvanel_gaussian <- function(emission, observations)
  check_reals(observations, ncol(emission$means), emission$scalar)

# Real observations, one per step: a vector (scalar = TRUE) or a T x D matrix (NA where
# missing), as a matrix. `what` names the kind of observation for the messages.
check_reals <- function(observations, D, scalar, what = "numeric") {
  if (!(is.numeric(observations) || what == "0/1" && is.logical(observations)) || !NROW(observations) ||
      !(scalar && is_vector(observations) || length(dim(observations)) == 2L && ncol(observations) == D))
    fail("observations must be a T x ", D, " ", what, " matrix", if (scalar) " or a vector",
         " (T >= 1 steps, NA where missing); got ", describe(observations))
  bad <- which(is.infinite(observations))[1L]
  if (!is.na(bad))
    fail(element("observations", observations, bad), " is ", format(observations[[bad]]), ": the observation of step ",
         (bad - 1L) %% NROW(observations) + 1L, " must be finite (or NA where missing)")
  if (scalar && is_vector(observations)) observations <- matrix(observations)
  storage.mode(observations) <- "double"
  observations
}

emission_log_likelihood.orvanel_gaussian <- function(emission, observations) library_log_densities(emission, observations)

# The stated floor: variance_floor, else 1e-6 times the variance (over the observed steps,
# divided by their number) of each dimension of the observations, 1e-6 where they are
# constant or never observed.
variance_floor <- function(emission, observations) {
  if (!is.null(emission$variance_floor)) return(emission$variance_floor)
  spread <- colMeans(sweep(observations, 2L, colMeans(observations, na.rm = TRUE))^2, na.rm = TRUE)
  bad <- which(is.infinite(spread))[1L]
  if (!is.na(bad))
    fail("observations: the variance of dimension ", bad, " overflows the double range (the observations reach ",
         format(max(abs(observations[, bad]), na.rm = TRUE), digits = 3), "); rescale them")
  relative_variance_floor * ifelse(!is.na(spread) & spread > 0, spread, 1)
}

# A covariance matrix held at the floor: its eigenvalues in the coordinates whitened by the
# floor clipped at 1, which is the maximiser bounded by the floor; floored says whether any was.
floored_covariance <- function(matrix, floor) {
  scale <- outer(sqrt(floor), sqrt(floor))
  decomposition <- eigen(matrix / scale, symmetric = TRUE)
  floored <- min(decomposition$values) < 1
  if (floored) {
    vectors <- decomposition$vectors
    matrix <- vectors %*% (pmax(decomposition$values, 1) * t(vectors)) * scale
  }
  list(value = (matrix + t(matrix)) / 2, floored = floored)
}

emission_reestimate.orvanel_gaussian <- function(emission, observations, weights) {
  if (anyNA(observations))
    fail("observations: a Gaussian re-estimated in R takes no missing values; orvanel_fit fits them in the library")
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
    held <- floored_covariance(crossprod(weighted, difference) / occupancy[[k]], floor)
    if (held$floored) floored <- c(floored, k)
    covariances[, , k] <- held$value
  }
  if (length(floored)) variance_floor_warning(floored, floor, observations)
  orvanel_gaussian(if (emission$scalar) as.vector(means) else means,
                   if (emission$scalar) as.vector(covariances) else covariances,
                   emission$covariance, floor)
}

# The warning that the variance of the states `floored` was held at the floor, with the
# likely cause.
variance_floor_warning <- function(floored, floor, observations) {
  observed <- apply(observations, 2L, function(x) length(unique(x[!is.na(x)])))
  cause <- if (any(observed == 0L)) paste("dimension(s)", paste(which(observed == 0L), collapse = ", "), "never observed")
           else if (any(observed == 1L))
             paste("the observations are constant in dimension(s)", paste(which(observed == 1L), collapse = ", "))
           else "the state(s) collapsed onto too few observations"
  warning(structure(list(message = paste0("Gaussian: the variance of state(s) ", paste(floored, collapse = ", "),
                                          " fell below its floor ", paste(format(floor), collapse = ", "),
                                          " and was held there (", cause, ")"),
                         call = NULL), class = c("orvanel_variance_floor", "warning", "condition")))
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

# -- Bernoulli: D binary marks per step, probabilities[k, d] the chance that mark d is 1 in state k

orvanel_bernoulli <- function(probabilities) {
  probabilities <- check_probabilities(probabilities, "probabilities")
  if (length(dim(probabilities)) != 2L || any(dim(probabilities) < 1L) || any(probabilities > 1))
    fail("probabilities must be a K x D matrix of probabilities in [0, 1] (K >= 1 states, D >= 1 marks); got ",
         describe(probabilities))
  new_emission("bernoulli", nrow(probabilities), probabilities = probabilities)
}

emission_check.orvanel_bernoulli <- function(emission, observations) {
  D <- ncol(emission$probabilities)
  marks <- check_reals(observations, D, D == 1L, "0/1")
  bad <- which(!is.na(marks) & marks != 0 & marks != 1)[1L]
  if (!is.na(bad))
    fail(element("observations", marks, bad), " is ", format(marks[[bad]]), ": marks must be 0, 1 or NA (missing)")
  marks
}

emission_log_likelihood.orvanel_bernoulli <- function(emission, observations) library_log_densities(emission, observations)

# Each mark's weighted share of ones over the steps where it is observed; a mark that no
# state's weight sees keeps its probability.
emission_reestimate.orvanel_bernoulli <- function(emission, observations, weights) {
  seen <- !is.na(observations)
  totals <- crossprod(weights, seen * 1)
  probabilities <- crossprod(weights, ifelse(seen, observations, 0)) / totals
  unseen <- !(totals > 0)
  probabilities[unseen] <- emission$probabilities[unseen]
  orvanel_bernoulli(pmin(probabilities, 1))
}

emission_sample.orvanel_bernoulli <- function(emission, states) {
  p <- emission$probabilities[states, , drop = FALSE]
  matrix(as.double(stats::runif(length(p)) < p), nrow(p))
}

emission_n_parameters.orvanel_bernoulli <- function(emission) length(emission$probabilities)

# -- fixed: the observations are the T x K (log-)likelihoods; nothing is re-estimated ----

orvanel_fixed <- function(n_states, log = FALSE) {
  new_emission("fixed", as.integer(check_count(n_states, "n_states", 1, .Machine$integer.max)),
               log = check_flag(log, "log"))
}

emission_check.orvanel_fixed <- function(emission, observations) {
  if (!is.numeric(observations) || length(dim(observations)) != 2L || ncol(observations) != emission$n_states ||
      !nrow(observations))
    fail("observations must be the T x ", emission$n_states, " matrix of ", if (emission$log) "log-",
         "likelihoods (T >= 1 steps); got ", describe(observations))
  if (emission$log) check_logs(observations, "observations") else check_weights(observations, "observations")
}

emission_log_likelihood.orvanel_fixed <- function(emission, observations)
  if (emission$log) observations else log(observations)

emission_reestimate.orvanel_fixed <- function(emission, observations, weights) emission

emission_sample.orvanel_fixed <- function(emission, states)
  fail("a fixed emission (the user's own likelihoods) has no distribution to sample from")

emission_n_parameters.orvanel_fixed <- function(emission) 0

# -- random starts of orvanel_fit ---------------------------------------------------------

families <- c("categorical", "poisson", "gaussian", "bernoulli", "fixed")

# One sequence as the named family reads it, before a start is drawn from the data: real
# observations of as many dimensions as the first sequence's.
check_family_sequence <- function(family, observations, first, n_states) {
  switch(family,
    categorical = check_symbols(observations, 1),
    poisson = check_symbols(observations, 0),
    gaussian = check_reals(observations, NCOL(first), is_vector(first)),
    bernoulli = emission_check(orvanel_bernoulli(matrix(0.5, 1L, NCOL(first))), observations),
    fixed = emission_check(orvanel_fixed(n_states), observations))
}

# A random start estimates each state's emission from the checked observations: at least
# one step per state, and (categorical) no more symbols than steps, so that what it
# allocates is bounded by the data.
check_random_start <- function(family, observations, n_states) {
  if (family == "fixed") return()
  steps <- sum(vapply(observations, NROW, numeric(1)))
  if (n_states > steps)
    fail("n_states = ", n_states, " is more than the ", steps, " steps of the observations: a random start ",
         "estimates each state's emission from the steps it explains; fit at most ", steps, " states, or give start")
  if (all(vapply(observations, function(x) all(is.na(x)), logical(1))))
    fail("observations: every value is missing, so that a random start has nothing to be drawn from; give start")
  if (family == "categorical") {
    symbols <- max(unlist(observations), na.rm = TRUE)
    if (symbols > steps)
      fail("observations: the largest symbol is ", format(symbols, scientific = FALSE), ", more than the ", steps,
           " steps, so that most of the symbols 1..", format(symbols, scientific = FALSE), " never occur; number ",
           "the symbols 1..S (match(x, sort(unique(x))) does), or give an orvanel_categorical emission")
  }
}

# A random emission of the family from the checked observations; scalar: they were given
# as vectors, one real number per step; init "kmeans": a Gaussian's means are the
# centres of a k-means clustering of the complete steps.
random_emission <- function(family, observations, n_states, covariance, scalar, init = "random") {
  switch(family,
    categorical = {
      symbols <- unlist(observations)
      frequencies <- tabulate(symbols, max(symbols, na.rm = TRUE)) + 1
      draws <- matrix(stats::rgamma(n_states * length(frequencies), rep(frequencies, each = n_states)), n_states)
      orvanel_categorical(draws / rowSums(draws))
    },
    poisson = {
      counts <- unlist(observations)
      counts <- counts[!is.na(counts)]
      orvanel_poisson(sort(counts[sample.int(length(counts), n_states, replace = TRUE)]) + stats::runif(n_states))
    },
    gaussian = {
      joined <- do.call(rbind, observations)
      if (covariance == "full" && !scalar && as.double(ncol(joined))^2 * n_states > .Machine$integer.max)
        fail("observations have D = ", ncol(joined), " dimensions: the D x D x K = ",
             format(as.double(ncol(joined))^2 * n_states, big.mark = ",", scientific = FALSE), " numbers of full ",
             "covariances are more than ", format(.Machine$integer.max, big.mark = ","), "; pass covariance = \"diag\"")
      means <- if (init == "kmeans") kmeans_centres(joined, n_states) else {
        # Steps drawn as the means, their missing values filled by the observed means.
        centre <- colMeans(joined, na.rm = TRUE)
        centre[is.na(centre)] <- 0
        drawn <- joined[sample.int(nrow(joined), n_states), , drop = FALSE]
        drawn[is.na(drawn)] <- centre[col(drawn)[is.na(drawn)]]
        drawn
      }
      # The spread of the data, held at the variance floor that the fit keeps: constant
      # data, or dimensions that are not linearly independent, have a singular one.
      floor <- variance_floor(list(), joined)
      spread <- if (nrow(joined) < 2L) matrix(0, ncol(joined), ncol(joined))
                else if (anyNA(joined)) suppressWarnings(stats::cov(joined, use = "pairwise.complete.obs"))
                else stats::cov(joined)
      spread[is.na(spread)] <- 0
      variances <- pmax(diag(spread), floor)
      if (scalar) orvanel_gaussian(as.vector(means), rep(variances, n_states))
      else if (covariance == "diag") orvanel_gaussian(means, matrix(variances, n_states, ncol(joined), byrow = TRUE),
                                                      "diag")
      else orvanel_gaussian(means, array(floored_covariance(spread, floor)$value, c(dim(spread), n_states)))
    },
    bernoulli = {
      # Each state's marks between half their observed frequency and half that plus a half.
      frequency <- colMeans(do.call(rbind, observations), na.rm = TRUE)
      frequency[is.na(frequency)] <- 0.5
      orvanel_bernoulli(0.5 * matrix(stats::runif(n_states * length(frequency)), n_states) +
                          rep(0.5 * frequency, each = n_states))
    },
    fixed = orvanel_fixed(n_states))
}

# The K centres of stats::kmeans over the steps observed in every dimension.
kmeans_centres <- function(joined, K) {
  complete <- joined[stats::complete.cases(joined), , drop = FALSE]
  distinct <- nrow(unique(complete))
  if (distinct < K)
    fail("init = \"kmeans\": the observations have ", distinct, " distinct complete steps, fewer than the n_states = ", K,
         " centres; fit fewer states or use init = \"random\"")
  unname(stats::kmeans(complete, K)$centers)
}

print.orvanel_emission <- function(x, ...) {
  cat("orvanel emission: ", sub("orvanel_", "", class(x)[[1L]]), ", ", x$n_states, " states\n", sep = "")
  parameters <- x[setdiff(names(x), c("n_states", "scalar"))]
  utils::str(parameters[!vapply(parameters, is.null, logical(1))], give.head = FALSE, no.list = TRUE)
  invisible(x)
}
