\name{orvanel_fit}
\alias{orvanel_fit}
\alias{logLik.orvanel_fit}
\alias{predict.orvanel_fit}
\alias{simulate.orvanel_fit}
\alias{print.orvanel_fit}
\title{Fit a Hidden Markov Model by Expectation-Maximisation}
\description{
  Estimates the initial distributions, the transition matrices and the emission
  parameters of a homogeneous chain, an annotated chain or an annotated chain with
  restarts from one sequence or many, by EM. For the library's families (categorical,
  Poisson, Gaussian, Bernoulli) each iteration is one E-step and one M-step of the
  library, so that a fit from one start has the same bits with any number of threads,
  in R as in Python; for the others (fixed, a user's family) the E-step goes through the
  library from log-likelihoods and the M-step is R's, from its expected counts.
}
\usage{
orvanel_fit(observations, n_states, emission = "gaussian", classes = NULL, restarts = NULL,
            start = NULL, seed = NULL, n_init = 1, tol = 1e-8, max_iter = 200,
            fixed = character(), progress = FALSE, callback = NULL, covariance = c("full", "diag"),
            weights = NULL, known = NULL, min_iter = 0, threads = 0, init = c("random", "kmeans"))
\method{logLik}{orvanel_fit}(object, ...)
\method{predict}{orvanel_fit}(object, newdata, ...)
\method{simulate}{orvanel_fit}(object, nsim = 1, seed = NULL, ...)
\method{print}{orvanel_fit}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{observations}{one sequence (see \code{\link{emission_check}}) or a list of at least
    one; \code{NA} where a value is missing (the library's families).}
  \item{n_states}{\eqn{K}; a random start needs at least as many steps (over all sequences)
    as states.}
  \item{emission}{\code{"categorical"}, \code{"poisson"}, \code{"gaussian"}, \code{"bernoulli"}, \code{"fixed"},
    or an \code{\link{orvanel_emission}}, whose parameters then start every fit.}
  \item{classes, restarts}{as in \code{\link{orvanel_smooth}}; a list of one per sequence
    when \code{observations} is a list, given for every sequence or for none. Without
    \code{start}, classes are numbered from 1 and \eqn{M} is the largest class number,
    at most the number of steps.}
  \item{start}{an \code{\link{orvanel_model}} to start from; otherwise \code{n_init} random
    starts (after \code{set.seed(seed)} unless \code{seed} is \code{NULL}), each drawn when
    it is run, keeping the best. A random categorical start takes the symbols
    \eqn{1..S} with \eqn{S} the largest symbol, at most the number of steps; a random
    Gaussian start the spread of the data held at the variance floor.}
  \item{seed, n_init}{see \code{start}.}
  \item{tol}{converged when an iteration gains less than \code{tol} (finite, \eqn{\ge 0}{>= 0})
    times the absolute log-likelihood.}
  \item{max_iter}{at most this many M-steps per start.}
  \item{min_iter}{at least this many M-steps per start (at most \code{max_iter}) before
    \code{tol} may stop it: \code{min_iter = max_iter} runs exactly so many.}
  \item{init}{\code{"random"}, or \code{"kmeans"} for random Gaussian starts whose means are
    the centres of \code{\link[stats]{kmeans}} over the steps observed in every dimension
    (each start its own clustering, under \code{seed}).}
  \item{threads}{the threads of each E-step, 0 for every core; the fit's bits do not
    depend on it.}
  \item{fixed}{any of \code{"initial"}, \code{"transition"}, \code{"emission"}: held at the start.}
  \item{progress}{\code{TRUE} for a progress bar on the standard error.}
  \item{callback}{\code{NULL} or a function of \code{(iteration, model, log_likelihood)},
    called on every model the E-step evaluates.}
  \item{covariance}{\code{"full"} or \code{"diag"}, for random Gaussian starts of vectors.}
  \item{weights}{\code{NULL}, or one finite weight \eqn{\ge 0}{>= 0} per sequence, which
    multiplies its share of every expected count and of the log-likelihood (a weight of
    2 counts a sequence twice, 0 leaves it out), not all 0.}
  \item{known}{\code{NULL}, or per sequence (a list of one per sequence when
    \code{observations} is a list; \code{NULL} in it for a sequence without any) a vector
    of one state in \eqn{1..K} per step where it is known, \code{NA} where it is not: at
    such a step every other state's likelihood is 0.}
  \item{object, x}{an \code{orvanel_fit}.}
  \item{newdata, nsim, ...}{passed to the methods of \code{\link{orvanel_model}}.}
  \item{digits}{significant digits of the printed numbers.}
}
\details{
  Each class's transition matrix becomes its expected transition counts normalised row
  by row (a transition across a restart belongs to no matrix); each class's initial
  distribution its expected initial counts normalised: the posterior of the first step
  of every sequence that starts in the class and, since across a restart the initial
  weight of the later step's class weighs the earlier state, the posterior of every
  step after which the chain restarts into it. Zeros of the start stay zero. The
  log-likelihood never decreases from one iteration to the next, up to rounding.

  A state that no step occupies any more stops the fit with an error of class
  \code{orvanel_empty_state} (with several starts, that start is left with a warning).
  A class, or a row of a class, without data keeps its starting values, and a sequence
  of one step informs only the initial distribution and the emission: both give a
  warning of class \code{orvanel_fit_warning}. A collapsing Gaussian variance stops at its
  floor (see \code{\link{orvanel_emission}}), and so constant data fit, every variance at
  the floor.

  In the library each statistic of a sequence is summed in step order, and the
  sequences' sums are added exactly and rounded once, so that the fit does not depend
  on the order of the sequences, their grouping or the thread count. A Gaussian's
  variance floor, where it is not given, is computed in R from the observed values (with
  R's own sums), so that a state held at that floor has the same bits in another host,
  or for the sequences in another order, only when the floor is given
  (\code{variance_floor} of \code{\link{orvanel_gaussian}}).

  Every argument and the data are checked before a start is drawn or anything is
  allocated for it; what is refused stops with an error of class \code{orvanel_error}
  that names the argument, the sequence and the step.
}
\value{
  An object of class \code{orvanel_fit}: a list of the fitted \code{model}, the
  \code{trace} of log-likelihoods (of the start and of every iteration's model, the last
  being the fitted model's), \code{converged}, \code{n_parameters} (free parameters: each
  distribution's non-zero entries less one, and the emission's) and \code{n_steps}.
  \code{logLik} gives the last log-likelihood with \code{df} and \code{nobs} (the number of
  steps), so that \code{\link{AIC}} and \code{\link{BIC}} apply.
}
\seealso{\code{\link{orvanel_model}}, \code{\link{orvanel_emission}}}
\examples{
true <- orvanel_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.1, 0.9)),
                      orvanel_poisson(c(1, 6)))
counts <- simulate(true, seed = 1, steps = 2000)$observations
fit <- orvanel_fit(counts, 2, "poisson", seed = 2)
fit
logLik(fit)
c(AIC(fit), BIC(fit))
plot(fit$trace, type = "b", xlab = "iteration", ylab = "log-likelihood")

# marks with gaps, one sequence weighed twice
marks <- orvanel_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)),
                       orvanel_bernoulli(rbind(c(0.9, 0.1, 0.5), c(0.2, 0.8, 0.6))))
x <- lapply(1:2, function(n) simulate(marks, seed = n, steps = 300)$observations)
x[[1]][sample(length(x[[1]]), 100)] <- NA
orvanel_fit(x, 2, "bernoulli", seed = 3, weights = c(2, 1))$model$emission
}

