\name{orvanel-package}
\alias{orvanel-package}
\alias{orvanel}
\docType{package}
\title{Hidden Markov Chains Decoded Bit for Bit}
\description{
  Filtered, predicted and smoothed state probabilities and the log-likelihood of a
  hidden Markov chain with \eqn{K} states over \eqn{T} steps, computed by the orvanel
  shared library. Three models: a homogeneous chain; an annotated chain, where the class
  of each step selects the transition matrix into it (and, at the first step, the initial
  distribution); and an annotated chain with restarts.

  \code{\link{orvanel_smooth}} and \code{\link{orvanel_filter}} check their arguments,
  convert them once and call the library through \code{.Call}.
  \code{\link{orvanel_load}} says where the shared library is found. The results print
  and summarise as \code{\link{print.orvanel_posteriors}} describes.
}
\details{
  The package's compiled code is a thin layer of routines for \code{.Call}; the
  computing is the library's. It loads the library that the project's CMake build
  produces, \file{liborvanel_ext}, at run time, so that R gets exactly the bits that the
  library's own tests check, and a new build of the library needs no reinstallation of
  the package.
}
\seealso{\code{\link{orvanel_smooth}}, \code{\link{orvanel_load}}, \code{citation("orvanel")}}
\keyword{package}
