# The log-densities of the families that the library knows, written with R's own density
# functions, for the library's to be compared with.

# log p(x_t | k) written with R's density functions, NA where missing.
direct_log_densities <- function(emission, x) {
  K <- emission$n_states
  gaussian <- function(x, mean, covariance) {
    seen <- !is.na(x)
    if (!any(seen)) return(0)
    difference <- x[seen] - mean[seen]
    sigma <- covariance[seen, seen, drop = FALSE]
    -0.5 * (sum(difference * solve(sigma, difference)) + as.numeric(determinant(sigma)$modulus) + sum(seen) * log(2 * pi))
  }
  rows <- lapply(seq_len(NROW(x)), function(t) vapply(seq_len(K), function(k) switch(class(emission)[[1L]],
    orvanel_categorical = if (is.na(x[[t]])) 0 else log(emission$probabilities[k, x[[t]]]),
    orvanel_poisson = if (is.na(x[[t]])) 0 else stats::dpois(x[[t]], emission$rates[[k]], log = TRUE),
    orvanel_bernoulli = sum(stats::dbinom(x[t, ], 1, emission$probabilities[k, ], log = TRUE), na.rm = TRUE),
    orvanel_gaussian = if (emission$covariance == "diag")
      gaussian(x[t, ], emission$means[k, ], diag(emission$covariances[k, ], ncol(x)))
      else gaussian(x[t, ], emission$means[k, ], emission$covariances[, , k])), numeric(1)))
  do.call(rbind, rows)
}
