\name{orvanel_smooth}
\alias{orvanel_smooth}
\alias{orvanel_filter}
\title{Filter and Smooth a Hidden Markov Chain}
\description{
  The filtered, one-step predicted and smoothed probabilities of the hidden states, and
  the log-likelihood, of a homogeneous chain, an annotated chain or an annotated chain
  with restarts. The model follows from the arguments.
}
\usage{
orvanel_smooth(likelihoods, initial, transition, classes = NULL, restarts = NULL,
               on_zero = c("error", "nan"), check = FALSE, log = FALSE)
orvanel_filter(likelihoods, initial, transition, classes = NULL, restarts = NULL,
               on_zero = c("error", "nan"), check = FALSE, log = FALSE)
}
\arguments{
  \item{likelihoods}{a numeric \eqn{T \times K}{T x K} matrix, \eqn{E}: row \eqn{t} holds
    the likelihood of the observation of step \eqn{t} under each of the \eqn{K} states.
    Finite, non-negative, not normalised.}
  \item{initial}{the weight of each state at the first step: a vector of \eqn{K} without
    \code{classes}; with \code{classes}, a \eqn{K \times M}{K x M} matrix, one column per
    class (which also gives \eqn{M}).}
  \item{transition}{\eqn{A[i, j]}, the weight of moving from state \eqn{i} to state
    \eqn{j}: a \eqn{K \times K}{K x K} matrix without \code{classes}; with \code{classes},
    either a \eqn{K \times K \times M}{K x K x M} array, \code{transition[, , m]} being the
    matrix of class \eqn{m}, or the same matrices side by side as a
    \eqn{K \times KM}{K x (K*M)} block matrix.}
  \item{classes}{\code{NULL} for the homogeneous chain, or one class number in
    \eqn{1..M} per step (whole numbers, integer or double storage).}
  \item{restarts}{\code{NULL}, or one flag per step (logical or whole numbers); a non-zero
    flag at step \eqn{t} restarts the chain between steps \eqn{t} and \eqn{t+1}. The last
    flag is never read. Without \code{classes} the chain has one class: \code{initial} is
    then a vector of K weights and \code{transition} a K x K matrix.}
  \item{on_zero}{what a result that is not a finite number does: \code{"error"} stops at
    the first step that no state can explain (a zero normaliser), or else at the first
    NaN or infinity in the returned matrices; \code{"nan"} returns the library's values
    as they are, whatever they hold.}
  \item{check}{\code{TRUE} to warn (class \code{orvanel_check}) when a column of
    \code{initial} or a row of a transition matrix does not sum to 1, or when
    \code{likelihoods} has fewer rows than columns and so looks transposed. Off by
    default: such weights are accepted and computed with as defined.}
  \item{log}{\code{TRUE} when \code{likelihoods} holds natural logarithms of likelihoods
    (finite or \code{-Inf}). Each row is shifted by its largest finite entry before it is
    exponentiated, so that logs far below \code{log(.Machine$double.xmin)} work; the
    shift is added back to the log-likelihood.}
}
\details{
  Rows are steps and columns states. Write \eqn{w_t} for the weight of each state at the
  first step (\code{initial}, or its column \code{classes[1]}) and \eqn{P_t(k)} for the
  predicted weight of state \eqn{k} at step \eqn{t > 1}:
  \deqn{P_t(k) = \sum_i W_{t-1}(i, k) F_{t-1}(i),}{P_t(k) = sum_i W_{t-1}(i, k) F_{t-1}(i),}
  where the transition weight \eqn{W_{t-1}(i, k)} is \code{transition[i, k]} for the
  homogeneous chain, \code{transition[i, k, classes[t]]} for the annotated chain (the
  class of the later step chooses the matrix), and, after a restart flag at step
  \eqn{t - 1}, \code{initial[i, classes[t]]}: the weight of the earlier state, the same
  for every \eqn{k}. After a restart the filtered row is therefore the normalised row of
  likelihoods.

  The filtered probabilities are \eqn{F_1(k) = w(k) E_1(k) / c_1} and
  \eqn{F_t(k) = P_t(k) E_t(k) / c_t}, with the normalisers \eqn{c_1 = \sum_k w(k) E_1(k)}
  and \eqn{c_t = \sum_k P_t(k) E_t(k)}. The smoothed probabilities run backwards from
  the last row of \eqn{F}:
  \deqn{\tau_{t}(j) = F_{t}(j) \sum_i W_{t}(j, i) \tau_{t+1}(i) / P_{t+1}(i),}{tau_t(j) = F_t(j) sum_i W_t(j, i) tau_{t+1}(i) / P_{t+1}(i),}
  a term \eqn{0/0} counting as 0. The log-likelihood is \eqn{\sum_t \log c_t}.
  When \code{initial} and the rows of the transition matrices are distributions and
  \code{likelihoods} holds likelihoods, these are the filtering and smoothing posteriors
  and the log-likelihood of the observations.

  Every sum is taken in ascending index order from +0, each operation rounded on its own,
  so results are the same bits on every machine. One call of the second library,
  \file{liborvanel_ext}, computes all of it, with the bits of the first library's
  drivers.

  \code{orvanel_filter} returns the filtered and predicted probabilities and the
  log-likelihood.

  \strong{The log-likelihood.} \code{log_likelihood} is exactly \eqn{\sum_t \log c_t},
  added from +0 in ascending \eqn{t} by the library with the C library's \code{log}: the
  same bits as the Python package and the C interface report. With \code{log = TRUE}
  each term is \eqn{\log c_t + m_t}, \eqn{m_t} the shift of row \eqn{t}. From a zero
  normaliser on the terms are NaN, and so is the sum that \code{on_zero = "nan"}
  returns. Whatever the weights, \eqn{\prod_t c_t} is the sum
  over all state paths \eqn{x_1, \dots, x_T} of
  \eqn{w(x_1) E_1(x_1) \prod_{t > 1} W_{t-1}(x_{t-1}, x_t) E_t(x_t)}{w(x_1) E_1(x_1) prod_{t > 1} W_{t-1}(x_{t-1}, x_t) E_t(x_t)}.
  It is the likelihood of the observations when \code{initial} and the rows of the
  transition matrices are distributions and there is no restart. A restart is different:
  the weight \code{initial[i, classes[t]]} is the same for every next state, so a step
  after a restart contributes
  \eqn{\log \sum_i initial[i, classes[t]] F_{t-1}(i) + \log \sum_k E_t(k)}{log sum_i initial[i, classes[t]] F_{t-1}(i) + log sum_k E_t(k)}:
  the restart weights act as a likelihood of the state before the restart (they weigh
  the smoothed probabilities before it too), and the likelihoods after it enter
  unweighted by \code{initial}. With likelihoods of 1 everywhere, \code{initial = c(0.9, 0.1)}
  and a restart after the first step, \code{log_likelihood} is \code{log(1.64)} and the first
  smoothed row (0.988, 0.012). Rows that do not sum to 1 scale the sum in the same way:
  \code{initial = c(5, 5)} adds \code{log(10)}. \code{check = TRUE} warns of such weights.

  \strong{Results that are not finite numbers.} A step that no state can explain
  (\eqn{c_t = 0}, e.g. a row of zero likelihoods) makes the library return NaN from that
  step on; by default this stops with an error of class \code{orvanel_zero_normaliser}
  whose \code{step} field is the row, and whose message says when the cause is underflow
  (likelihoods so small that every product with a weight rounds to 0). Likelihoods or
  weights at the edge of the double range can also give NaN or an infinity in the
  results from finite arguments, for instance a subnormal predicted weight whose
  quotient overflows in the backward sum: this stops with an error of class
  \code{orvanel_not_finite} whose fields \code{output}, \code{step} and \code{state} name the
  first such cell. \code{on_zero = "nan"} returns the values in both cases.

  \strong{Rescaling.} Dividing a row of \code{likelihoods} by a positive number \eqn{s_t}
  leaves the filtered, predicted and smoothed probabilities unchanged but for rounding
  and lowers \code{log_likelihood} by \eqn{\log s_t}. Log-likelihoods \code{L} (a
  \eqn{T \times K}{T x K} matrix) are best passed as they are, with \code{log = TRUE},
  which does this for each row.

  Arguments that fail their checks stop with an error of class \code{orvanel_error}
  whose message names the argument, what it must be and what was given, and points at
  the likely mistake (a transposed \code{likelihoods}, classes numbered from 0).
  Arguments are never modified.
}
\value{
  An object of class \code{orvanel_posteriors} (see \code{\link{print.orvanel_posteriors}}): a list with
  \item{filtered}{the \eqn{T \times K}{T x K} matrix \eqn{F};}
  \item{predicted}{the \eqn{T \times K}{T x K} matrix of \eqn{P_t}; its first row is 0;}
  \item{smoothed}{the \eqn{T \times K}{T x K} matrix \eqn{\tau}{tau}
    (\code{orvanel_smooth} only);}
  \item{log_likelihood}{\eqn{\sum_t \log c_t};}
  \item{variant}{\code{"homogeneous"}, \code{"annotated"} or \code{"restarting"};}
  \item{dims}{the numbers of \code{steps}, \code{states} and \code{classes}.}
  The matrices carry the dimension names of \code{likelihoods}.
}
\seealso{\code{\link{orvanel_load}} for where the library is found,
  \code{\link{print.orvanel_posteriors}} for the printed form and the summary.}
\examples{
E <- cbind(sunny = c(0.9, 0.1), rainy = c(0.2, 0.8))   # a row per step, a column per state
A <- rbind(c(0.7, 0.3), c(0.4, 0.6))                   # from the row state to the column state
decoded <- orvanel_smooth(E, initial = c(0.5, 0.5), transition = A)
decoded
decoded$smoothed                 # 0.728460 0.271540 / 0.185379 0.814621
max.col(decoded$smoothed)        # the most probable state of each step
summary(decoded)

# Two classes of step, a restart after step 2
E3 <- matrix(c(0.9, 0.1, 0.5, 0.2, 0.8, 0.5), 3)
I <- cbind(c(0.5, 0.5), c(0.9, 0.1))
A3 <- array(c(0.7, 0.4, 0.3, 0.6, 0.1, 0.2, 0.9, 0.8), c(2, 2, 2))
orvanel_smooth(E3, I, A3, classes = c(2, 1, 2), restarts = c(0, 1, 0))$smoothed

# Log-likelihoods far below the double range: log = TRUE rescales each row
from_logs <- orvanel_smooth(log(E) - 1000, c(0.5, 0.5), A, log = TRUE)
all.equal(from_logs$smoothed, decoded$smoothed)
from_logs$log_likelihood   # decoded$log_likelihood - 2000

# check = TRUE warns of weights that are not distributions
orvanel_filter(E, c(5, 5), A, check = TRUE)$log_likelihood   # decoded$log_likelihood + log(10)

# Messages point at the likely mistake
try(orvanel_smooth(t(E3), c(0.5, 0.5), A))   # likelihoods K x T instead of T x K
try(orvanel_smooth(E3, I, A3, classes = c(1, 0, 1)))   # classes numbered from 0
}
