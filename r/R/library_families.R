# The families that the library knows, in its layouts: an emission as the library's
# orvanel_emission (its family code, D, S, the parameters row by row, the variance floor),
# observations as T x D row-major doubles (R's D x T matrix), symbols counted from 0.

library_families <- c(categorical = 1L, poisson = 2L, gaussian = 3L, bernoulli = 5L)

# The family's name, if the library knows it, else NULL (a user's family, or fixed).
library_family <- function(emission) {
  family <- sub("^orvanel_", "", class(emission)[[1L]])
  if (family %in% names(library_families)) family
}

# list(family, D, S, parameters, variance_floor) for src/native.c; `floor` the Gaussian's
# variance floor (NULL: its own, if it has one).
native_emission <- function(emission, floor = emission$variance_floor) {
  family <- library_family(emission)
  switch(family,
    categorical = list(1L, 1L, ncol(emission$probabilities), as.vector(t(emission$probabilities)), NULL),
    poisson = list(2L, 1L, 0L, as.double(emission$rates), NULL),
    gaussian = {
      diagonal <- emission$covariance == "diag"
      variances <- if (diagonal) t(emission$covariances) else aperm(emission$covariances, c(2L, 1L, 3L))
      list(if (diagonal) 3L else 4L, ncol(emission$means), 0L, c(t(emission$means), variances),
           if (!is.null(floor)) as.double(floor))
    },
    bernoulli = list(5L, ncol(emission$probabilities), 0L, as.vector(t(emission$probabilities)), NULL))
}

# One checked sequence (emission_check's result) in the library's layout.
native_observations <- function(emission, observations) {
  switch(library_family(emission),
    categorical = observations - 1,
    poisson = observations,
    t(observations))
}

# The emission of the same family with the library's parameters (and, Gaussian, `floor`).
from_native <- function(emission, parameters, floor) {
  K <- emission$n_states
  switch(library_family(emission),
    categorical = orvanel_categorical(matrix(parameters, K, byrow = TRUE)),
    poisson = orvanel_poisson(parameters),
    gaussian = {
      D <- ncol(emission$means)
      means <- matrix(parameters[seq_len(K * D)], K, byrow = TRUE)
      rest <- parameters[-seq_len(K * D)]
      if (emission$scalar) orvanel_gaussian(as.vector(means), rest, "diag", floor)
      else if (emission$covariance == "diag") orvanel_gaussian(means, matrix(rest, K, byrow = TRUE), "diag", floor)
      else orvanel_gaussian(means, aperm(array(rest, c(D, D, K)), c(2L, 1L, 3L)), "full", floor)
    },
    bernoulli = orvanel_bernoulli(matrix(parameters, K, byrow = TRUE)))
}

# The T x K log-densities of one sequence, from the library; checked first, so that what
# the library refuses is named as the family names it.
library_log_densities <- function(emission, observations) {
  observations <- emission_check(emission, observations)
  result <- call_entry(C_orvanel_R_log_densities, "orvanel_log_densities", entry("orvanel_emission_sizes"),
                       native_emission(emission), as.integer(emission$n_states),
                       as.double(native_observations(emission, observations)), 0L)
  t(result$log_densities)
}
