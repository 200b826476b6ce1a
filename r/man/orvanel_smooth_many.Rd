\name{orvanel_smooth_many}
\alias{orvanel_smooth_many}
\title{Filter and Smooth Many Sequences of One Hidden Markov Chain}
\description{
  \code{\link{orvanel_smooth}} on many independent sequences of one model, in one call of
  the library, which carries several sequences at once in the vector lanes of each of its
  threads.
}
\usage{
orvanel_smooth_many(sequences, initial, transition, classes = NULL, restarts = NULL,
                    threads = 0, on_zero = c("error", "nan"), check = FALSE, log = FALSE)
}
\arguments{
  \item{sequences}{a list of likelihood matrices, one per sequence, each
    \eqn{T_n \times K}{T_n x K}.}
  \item{initial, transition, on_zero, check, log}{as for \code{\link{orvanel_smooth}},
    shared by every sequence.}
  \item{classes, restarts}{\code{NULL}, or a list of one vector per sequence.}
  \item{threads}{the number of threads, 0 for one per core.}
}
\details{
  Every sequence is checked before any is decoded; an error names the sequence by its
  position in \code{sequences}. Each result is bit for bit that of
  \code{orvanel_smooth} on its sequence alone, whatever \code{threads} is.
}
\value{
  A list of \code{orvanel_posteriors} objects, one per sequence, in their order.
}
\seealso{\code{\link{orvanel_smooth}}, \code{\link{orvanel_expected_counts}}.}
\examples{
A <- rbind(c(0.7, 0.3), c(0.4, 0.6))
sequences <- list(rbind(c(0.9, 0.2), c(0.1, 0.8)), rbind(c(0.3, 0.6)))
decoded <- orvanel_smooth_many(sequences, initial = c(0.5, 0.5), transition = A, threads = 2)
sapply(decoded, `[[`, "log_likelihood")
}
