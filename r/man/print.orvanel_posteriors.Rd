\name{print.orvanel_posteriors}
\alias{print.orvanel_posteriors}
\alias{summary.orvanel_posteriors}
\alias{print.summary.orvanel_posteriors}
\alias{orvanel_posteriors}
\title{Print and Summarise a Decoded Chain}
\description{
  The results of \code{\link{orvanel_smooth}} and \code{\link{orvanel_filter}} are
  objects of class \code{orvanel_posteriors}. Printing one shows the model, the log-likelihood
  and the smoothed (or, from \code{orvanel_filter}, the filtered) probabilities of the
  first steps; its summary gives, for each state, the mean of those probabilities over
  the steps and the number of steps where the state is the most probable.
}
\usage{
\method{print}{orvanel_posteriors}(x, digits = max(3L, getOption("digits") - 3L), steps = 6L, ...)
\method{summary}{orvanel_posteriors}(object, ...)
\method{print}{summary.orvanel_posteriors}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{x}{an \code{orvanel_posteriors}, or its summary.}
  \item{object}{an \code{orvanel_posteriors}.}
  \item{digits}{significant digits of the printed numbers.}
  \item{steps}{how many steps to print: a whole number \eqn{\ge 0}{>= 0}.}
  \item{...}{passed on to \code{\link{print}} of the matrix or data frame.}
}
\value{
  \code{print} returns \code{x} invisibly. \code{summary} returns an object of class
  \code{summary.orvanel_posteriors}: a list of the \code{headline} line, the
  \code{log_likelihood}, the name of the \code{posterior} summarised and a data frame
  \code{states} with columns \code{mean} and \code{most_probable}, a row per state (named
  after the columns of the likelihoods). Ties for the most probable state go to the
  first.
}
\seealso{\code{\link{orvanel_smooth}}}
\examples{
E <- cbind(sunny = c(0.9, 0.1, 0.3), rainy = c(0.2, 0.8, 0.6))
decoded <- orvanel_smooth(E, c(0.5, 0.5), rbind(c(0.7, 0.3), c(0.4, 0.6)))
print(decoded, digits = 3)
summary(decoded)$states
}
