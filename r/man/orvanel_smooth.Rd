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
               on_zero = c("error", "nan"))
orvanel_filter(likelihoods, initial, transition, classes = NULL, restarts = NULL,
               on_zero = c("error", "nan"))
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
  \item{on_zero}{what a step with a zero normaliser does: \code{"error"} stops naming the
    first such row; \code{"nan"} returns the library's values, NaN from that row on.}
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
  so results are the same bits on every machine; the R layer computes \eqn{c_t} and the
  log-likelihood the same way.

  \code{orvanel_filter} returns the filtered and predicted probabilities and the
  log-likelihood. It runs the backward driver too, because the predicted weights that
  the log-likelihood needs come from it.

  A step that no state can explain (\eqn{c_t = 0}, e.g. a row of zero likelihoods) makes
  the library return NaN from that step on; by default this stops with an error of class
  \code{orvanel_zero_normaliser} whose \code{step} field is the row. Arguments that fail
  their checks stop with an error of class \code{orvanel_error} whose message names the
  argument, what it must be and what it is. Arguments are never modified.
}
\value{
  A list with
  \item{filtered}{the \eqn{T \times K}{T x K} matrix \eqn{F};}
  \item{predicted}{the \eqn{T \times K}{T x K} matrix of \eqn{P_t}; its first row is 0
    (\code{orvanel_smooth} and \code{orvanel_filter});}
  \item{smoothed}{the \eqn{T \times K}{T x K} matrix \eqn{\tau}{tau}
    (\code{orvanel_smooth} only);}
  \item{log_likelihood}{\eqn{\sum_t \log c_t}.}
  The matrices carry the dimension names of \code{likelihoods}.
}
\seealso{\code{\link{orvanel_load}} for where the library is found.}
\examples{
\dontrun{
E <- matrix(c(0.9, 0.1,     # likelihoods of steps 1 and 2 under state 1
              0.2, 0.8), 2) # ... and under state 2
A <- matrix(c(0.7, 0.4, 0.3, 0.6), 2)   # rows (0.7, 0.3) and (0.4, 0.6)
fit <- orvanel_smooth(E, c(0.5, 0.5), A)
fit$smoothed                 # 0.728460 0.271540 / 0.185379 0.814621
max.col(fit$smoothed)        # the most probable state of each step

# Two classes of step, a restart after step 2
E3 <- matrix(c(0.9, 0.1, 0.5, 0.2, 0.8, 0.5), 3)
I <- cbind(c(0.5, 0.5), c(0.9, 0.1))
A3 <- array(c(0.7, 0.4, 0.3, 0.6, 0.1, 0.2, 0.9, 0.8), c(2, 2, 2))
orvanel_smooth(E3, I, A3, classes = c(2, 1, 2), restarts = c(0, 1, 0))$smoothed
}
}
