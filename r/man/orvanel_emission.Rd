\name{orvanel_emission}
\alias{orvanel_emission}
\alias{orvanel_categorical}
\alias{orvanel_poisson}
\alias{orvanel_gaussian}
\alias{orvanel_bernoulli}
\alias{orvanel_fixed}
\alias{emission_check}
\alias{emission_log_likelihood}
\alias{emission_reestimate}
\alias{emission_sample}
\alias{emission_n_parameters}
\alias{print.orvanel_emission}
\title{Emission Families of a Hidden Markov Model}
\description{
  How each of the \eqn{K} hidden states emits its observation: integer symbols
  (categorical), counts (Poisson), real numbers or vectors (Gaussian, with a full or a
  diagonal covariance), \eqn{D} binary marks (Bernoulli, each mark on its own), or the
  user's own likelihoods (fixed, for fitting the chain alone). Five S3 generics make a
  family; a new family is a list of class \code{c("my_family", "orvanel_emission")} with
  an element \code{n_states} and methods for the five.
}
\usage{
orvanel_categorical(probabilities)
orvanel_poisson(rates)
orvanel_gaussian(means, covariances, covariance = c("full", "diag"), variance_floor = NULL)
orvanel_bernoulli(probabilities)
orvanel_fixed(n_states, log = FALSE)

emission_check(emission, observations)
emission_log_likelihood(emission, observations)
emission_reestimate(emission, observations, weights)
emission_sample(emission, states)
emission_n_parameters(emission)
\method{print}{orvanel_emission}(x, ...)
}
\arguments{
  \item{probabilities}{categorical: a \eqn{K \times S}{K x S} matrix (\eqn{K, S \ge 1}{K, S >= 1}),
    row \eqn{k} the distribution of the symbols \eqn{1..S} in state \eqn{k} (symbols are
    counted from 1); Bernoulli: a \eqn{K \times D}{K x D} matrix of probabilities in
    \eqn{[0, 1]}, \code{probabilities[k, d]} the chance that mark \eqn{d} is 1 in state \eqn{k}.}
  \item{rates}{the \eqn{K} mean counts.}
  \item{means}{\eqn{K} means of scalar observations, or a \eqn{K \times D}{K x D} matrix.}
  \item{covariances}{\eqn{K} variances (scalars); with \code{covariance = "diag"} a
    \eqn{K \times D}{K x D} matrix of variances; with \code{"full"} a
    \eqn{D \times D \times K}{D x D x K} array, \code{covariances[, , k]} that of state \eqn{k}.}
  \item{covariance}{\code{"full"} or \code{"diag"} (ignored for scalars).}
  \item{variance_floor}{the least variance of each dimension that re-estimation keeps:
    positive and finite, one for every dimension or one per dimension; \code{NULL}: \eqn{10^{-6}}{1e-6} times the variance (divided by the number of steps)
    of each dimension of the observations fitted, \eqn{10^{-6}}{1e-6} where they are
    constant.}
  \item{n_states}{\eqn{K}, a whole number \eqn{\ge 1}{>= 1}.}
  \item{log}{\code{TRUE} when the observations of a fixed emission are log-likelihoods,
    \code{FALSE} when they are likelihoods.}
  \item{emission}{an emission.}
  \item{observations}{one sequence of \eqn{T \ge 1}{T >= 1} steps: a vector of symbols or
    counts, a vector or \eqn{T \times D}{T x D} matrix of finite reals, a
    \eqn{T \times D}{T x D} matrix of marks 0 and 1 (a vector when \eqn{D = 1}), or the
    \eqn{T \times K}{T x K} likelihoods of a fixed emission. \code{NA} (or \code{NaN})
    marks a missing value in all but the fixed family (see Details).}
  \item{weights}{a \eqn{T \times K}{T x K} matrix of posterior weights.}
  \item{states}{a path of states in \eqn{1..K}.}
  \item{x}{an emission.}
  \item{...}{ignored.}
}
\details{
  \code{emission_check} returns the sequence as the family reads it, or stops with an
  error that names what is wrong (the step, for a value that is not one of the family's).
  For an object that is not an emission, or a family that lacks the method, each generic
  stops with an error that says so. \code{emission_log_likelihood} returns the
  \eqn{T \times K}{T x K} matrix \eqn{\log p(x_t \mid k)}{log p(x_t | k)} (\code{-Inf} where
  impossible). \code{emission_reestimate} returns the emission of the same family that
  maximises \eqn{\sum_t \sum_k w_{tk} \log p(x_t \mid k)}{sum_t sum_k w[t, k] log p(x_t | k)}
  (the M-step; observations of many sequences come concatenated).
  \code{emission_sample} draws one observation per state of a path.
  \code{emission_n_parameters} counts the free parameters (for AIC and BIC).

  The categorical, Poisson, Gaussian and Bernoulli families are the library's: their
  log-densities are computed there, with the library's own logarithm, exponential and
  log-gamma function, so that they have the same bits on every platform and in R and
  Python, and \code{\link{orvanel_fit}} runs their whole EM iteration there. A step whose
  observation is missing entirely has likelihood 1 (log-likelihood 0) in every state; a
  missing dimension of a diagonal Gaussian, or a missing mark, is left out of the
  likelihood; a partly missing vector of a full Gaussian has the marginal density of its
  observed dimensions. So decoding a sequence with gaps gives, at its observed steps, the
  posteriors of the observed values alone. \code{emission_reestimate} of a Gaussian
  takes complete observations (\code{orvanel_fit} fits gaps in the library).

  Gaussian re-estimates keep every variance (every eigenvalue of a covariance, in the
  coordinates scaled by the floor) at or above the floor, which is then still the exact
  maximiser, so EM stays monotone; a state that reaches the floor gives a warning of
  class \code{orvanel_variance_floor}. The floor makes the likelihood bounded, so that
  constant observations fit too: every state's variance then sits at the floor.
}
\value{The constructors return an object of class \code{orvanel_emission}.}
\seealso{\code{\link{orvanel_model}}, \code{\link{orvanel_fit}}}
\examples{
counts <- orvanel_poisson(c(1, 8))
emission_log_likelihood(counts, c(0, 3, 9))
normal <- orvanel_gaussian(rbind(c(0, 0), c(3, 1)), array(c(diag(2), 0.5 * diag(2)), c(2, 2, 2)))
emission_reestimate(normal, rbind(c(0, 1), c(3, 1), c(2, 2)), cbind(c(1, 0, 0.5), c(0, 1, 0.5)))
marks <- orvanel_bernoulli(rbind(c(0.9, 0.1), c(0.2, 0.7)))
emission_log_likelihood(marks, rbind(c(1, 0), c(NA, 1), c(NA, NA)))
}
