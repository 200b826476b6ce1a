\name{orvanel_viterbi}
\alias{orvanel_viterbi}
\alias{orvanel_sample_paths}
\title{Most Likely and Sampled State Paths of a Hidden Markov Chain}
\description{
  \code{orvanel_viterbi} finds the most likely path of hidden states and its log-weight;
  \code{orvanel_sample_paths} draws paths from the posterior given all steps (forward
  filtering, backward sampling).
}
\usage{
orvanel_viterbi(likelihoods, initial, transition, classes = NULL, restarts = NULL,
                log = FALSE, on_zero = c("error", "nan"), check = FALSE)
orvanel_sample_paths(likelihoods, initial, transition, classes = NULL, restarts = NULL,
                     n = 1, seed = 0, log = FALSE, check = FALSE)
}
\arguments{
  \item{likelihoods, initial, transition, classes, restarts, log, check}{as for
    \code{\link{orvanel_smooth}}.}
  \item{on_zero}{\code{"error"} stops at a row that no path reaches with a non-zero
    weight (class \code{orvanel_zero_normaliser}; the message says whether no state
    explains it or the path's weight underflows); \code{"nan"} returns the path, state 1
    from that row on, and a log-weight that is not finite.}
  \item{n}{the number of paths to draw.}
  \item{seed}{a whole number in \eqn{0..2^{53}}{0..2^53}: with the sample's index it
    decides the draws.}
}
\details{
  The path maximises the product of the initial weight, the transition weights (those of
  the forward pass, restarts included) and the likelihoods. It is computed with products,
  quotients and comparisons only, ties going to the lowest state, so that it is the same
  on every machine. \code{log_weight} is the log of its weight, summed step by step.

  Sample \eqn{s} depends on \code{seed} and \eqn{s} alone: the library draws from a
  counter-based generator, the same as the Python package's \code{sample_paths}.
}
\value{
  \code{orvanel_viterbi}: a list with \code{path}, the states of the path (integers from
  1), and \code{log_weight}. \code{orvanel_sample_paths}: an \eqn{n \times T}{n x T}
  integer matrix, a sampled path per row, states from 1.
}
\seealso{\code{\link{orvanel_smooth}}, \code{\link{orvanel_expected_counts}}.}
\examples{
E <- rbind(c(0.9, 0.2), c(0.1, 0.8), c(0.9, 0.2))
A <- rbind(c(0.7, 0.3), c(0.4, 0.6))
orvanel_viterbi(E, initial = c(0.5, 0.5), transition = A)$path   # 1 2 1
orvanel_sample_paths(E, initial = c(0.5, 0.5), transition = A, n = 5, seed = 1)
}
