\name{orvanel_expected_counts}
\alias{orvanel_expected_counts}
\title{Expected Counts of a Hidden Markov Chain, for Fitting}
\description{
  The posterior expected numbers of transitions, of starts and of steps in each state,
  from the smoothing of one sequence or the sum over many.
}
\usage{
orvanel_expected_counts(likelihoods, initial, transition, classes = NULL, restarts = NULL,
                        log = FALSE, threads = 0, check = FALSE)
}
\arguments{
  \item{likelihoods}{a likelihood matrix as for \code{\link{orvanel_smooth}}, or a list of
    them (many sequences of one model, whose counts are added); \code{classes} and
    \code{restarts} are then lists of one vector per sequence.}
  \item{initial, transition, classes, restarts, log, check}{as for
    \code{\link{orvanel_smooth}}.}
  \item{threads}{the number of threads, 0 for one per core.}
}
\details{
  For a move from row \eqn{t} to row \eqn{t+1} without a restart between them, the count
  of \eqn{i \to j}{i -> j} is \eqn{F_t(i) W_t(i, j) \tau_{t+1}(j) / P_{t+1}(j)} (0/0
  counting as 0), added into the matrix of the class of row \eqn{t+1}. A start is counted
  at row 1 in its class, and across each restart \eqn{\tau_t} counts as a start in the
  class of row \eqn{t+1}. Sums run in row order, and the sequences' counts are added in
  their order, so the bits depend on neither \code{threads} nor the machine. A row that
  no state explains stops with an error, as in \code{orvanel_smooth}.
}
\value{
  A list with \code{transitions}, a \eqn{K \times K \times M}{K x K x M} array
  (\code{transitions[i, j, m]}: the expected number of moves from \eqn{i} to \eqn{j} into a
  row of class \eqn{m}; \eqn{M = 1} without classes), \code{initial} (\eqn{K \times M}{K x M},
  the expected starts in each state by class), \code{occupancy} (the expected number of
  rows in each state) and \code{log_likelihood} (summed over the sequences).
}
\seealso{\code{\link{orvanel_smooth}}, \code{\link{orvanel_smooth_many}}.}
\examples{
E <- rbind(c(0.9, 0.2), c(0.1, 0.8))
A <- rbind(c(0.7, 0.3), c(0.4, 0.6))
counts <- orvanel_expected_counts(E, initial = c(0.5, 0.5), transition = A)
counts$transitions[, , 1] / rowSums(counts$transitions[, , 1])   # one step of EM for A
}
