\name{orvanel_model}
\alias{orvanel_model}
\alias{simulate.orvanel_model}
\alias{predict.orvanel_model}
\alias{logLik.orvanel_model}
\alias{print.orvanel_model}
\title{A Hidden Markov Model: Chain and Emission}
\description{
  A chain (initial distributions and transition matrices) with an emission family, to
  simulate sequences and decode observations. Save it with \code{\link{saveRDS}} (an
  \code{.rds} file) and read it back with \code{\link{readRDS}}.
}
\usage{
orvanel_model(initial, transition, emission)
\method{simulate}{orvanel_model}(object, nsim = 1, seed = NULL, steps, classes = NULL, restarts = NULL, ...)
\method{predict}{orvanel_model}(object, newdata, classes = NULL, restarts = NULL,
        type = c("smoothed", "filtered", "viterbi"), known = NULL, ...)
\method{logLik}{orvanel_model}(object, observations, classes = NULL, restarts = NULL, known = NULL, ...)
\method{print}{orvanel_model}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{initial}{a distribution over the \eqn{K} states, or a \eqn{K \times M}{K x M}
    matrix of one per class (columns).}
  \item{transition}{a \eqn{K \times K}{K x K} matrix of rows that are distributions, or a
    \eqn{K \times K \times M}{K x K x M} array, \code{transition[, , m]} that of class \eqn{m}.}
  \item{emission}{an \code{\link{orvanel_emission}} of \eqn{K \ge 1}{K >= 1} states.}
  \item{object, x}{an \code{orvanel_model}.}
  \item{nsim}{the number of sequences to simulate, at least 1.}
  \item{seed}{passed to \code{\link{set.seed}} first, unless \code{NULL}: a whole number
    of R's integer range.}
  \item{steps}{the number of steps \eqn{T} of each simulated sequence: a whole number with
    \eqn{1 \le T}{1 <= T} and \eqn{T K}{T x K} within \code{.Machine$integer.max}, the
    most that the library decodes in one sequence; or a vector of such lengths, for one
    sequence of each (\code{nsim = 1}, and \code{classes} and \code{restarts} lists of one
    per sequence).}
  \item{classes, restarts}{as in \code{\link{orvanel_smooth}}: one class per step (needed when
    \eqn{M > 1}), one restart flag per step; a list of one per sequence when the
    observations are a list.}
  \item{newdata, observations}{one sequence (see \code{\link{emission_check}}) or a list of
    them; \code{NA} where a value is missing.}
  \item{known}{as in \code{\link{orvanel_fit}}: the state of some steps (\eqn{1..K},
    \code{NA} elsewhere), every other state's likelihood 0 there.}
  \item{type}{\code{"smoothed"} (\code{\link{orvanel_smooth}}), \code{"filtered"}
    (\code{\link{orvanel_filter}}) or \code{"viterbi"} (\code{\link{orvanel_viterbi}}: the most
    likely path).}
  \item{digits}{significant digits of the printed numbers.}
  \item{...}{ignored, or passed on to \code{print}.}
}
\details{
  The weight of a state path is the library's: \code{initial[s[1], a[1]]} times, from
  each step to the next, \code{transition[s[t], s[t+1], a[t+1]]}, or, across a restart
  after step \eqn{t}, \code{initial[s[t], a[t+1]]} (the weight of the earlier state, the
  same for every later state). \code{simulate} draws paths with probability proportional
  to that weight (backward sums of the weights, then forward sampling), so that the
  sequences it simulates are those that decoding and fitting describe: without restarts,
  the ordinary Markov chain.

  Decoding computes the log-likelihoods of the observations under the emission (the
  library's, for its families: a step missing entirely has likelihood 1 in every state)
  and passes them to the library with \code{log = TRUE}.
}
\value{
  \code{orvanel_model} returns an object of class \code{orvanel_model}: a list of
  \code{initial}, \code{transition}, \code{emission}, \code{n_states} and \code{n_classes}.
  \code{simulate} returns a list of \code{observations} and \code{states} (in \eqn{1..K}),
  or a list of \code{nsim} such lists (of one per length for several lengths). \code{predict} returns what
  \code{\link{orvanel_smooth}}, \code{\link{orvanel_filter}} or \code{\link{orvanel_viterbi}}
  returns (a list of them for a list of sequences), \code{logLik} the log-likelihood (summed
  over a list).
}
\seealso{\code{\link{orvanel_fit}}, \code{\link{orvanel_emission}}}
\examples{
model <- orvanel_model(c(0.5, 0.5), rbind(c(0.95, 0.05), c(0.1, 0.9)),
                       orvanel_gaussian(c(0, 3), c(1, 0.5)))
simulated <- simulate(model, seed = 1, steps = 200)
table(simulated$states)
mean(predict(model, simulated$observations, type = "viterbi")$path == simulated$states)
path <- tempfile(fileext = ".rds")
saveRDS(model, path)
identical(readRDS(path), model)
}
