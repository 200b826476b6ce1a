\name{orvanel_load}
\alias{orvanel_load}
\title{Load the orvanel Shared Library}
\description{
  Finds and loads the orvanel shared library that the package computes with,
  \file{liborvanel_ext}, once. Every function of the package calls it on its first use,
  so calling it yourself is needed only to name a library explicitly.
}
\usage{
orvanel_load(path = NULL)
}
\arguments{
  \item{path}{the library file (\file{liborvanel_ext.so} on Linux,
    \file{liborvanel_ext.dylib} on macOS, \file{orvanel_ext.dll} on Windows), or a
    directory that holds it, such as the CMake build directory; \code{NULL} to search.
    The file of the first library, \file{liborvanel.so} (\file{orvanel.dll}), stands
    for \file{liborvanel_ext} beside it.}
}
\details{
  The library is looked for, in this order:
  \enumerate{
    \item \code{path}, when given: only there;
    \item else the environment variable \env{ORVANEL_LIBRARY}, when set: only there
      (a file or a directory, as \code{path});
    \item else the installed library. On Linux and other Unix systems: the directory
      that \command{pkg-config --variable=libdir orvanel_ext} reports, then
      \file{/usr/local/lib}, \file{/usr/lib/<multiarch>} and \file{/usr/lib}. On Windows,
      where the DLL lies in the \file{bin} folder of its prefix: \file{<prefix>/bin} for the
      prefix that \command{pkg-config --variable=prefix orvanel_ext} reports (MSYS2,
      Rtools), \file{\%ProgramFiles\%/orvanel/bin} (where \command{cmake --install} puts
      it by default), then every directory on \env{PATH}.
  }
  A library that is named (by \code{path} or \env{ORVANEL_LIBRARY}) is the only one
  tried, so that a mistyped name is an error rather than another library. When nothing
  is found, the error lists every place looked at.

  The package's own compiled routines call the functions of \file{include/orvanel_ext.h}
  (\code{orvanel_smooth_many}, \code{orvanel_viterbi}, \code{orvanel_expected_counts},
  \code{orvanel_sample_paths}) at the addresses that the loaded library gives, through
  \code{.Call} on R's vectors: the likelihoods are read where they lie and each result
  is allocated once. The package thus has no link-time dependency, and a new build of
  the library needs no reinstallation of the package. A file that lacks these functions,
  or whose major version differs from that of the header the package was built with, is
  refused, and the library loaded before stays in use.

  Calling \code{orvanel_load} with another path replaces the loaded library.
}
\value{
  The \code{DLLInfo} of the loaded library, invisibly.
}
\seealso{\code{\link{orvanel_smooth}}}
\examples{
dll <- orvanel_load()   # ORVANEL_LIBRARY, else the installed library
dll[["path"]]
orvanel_load(dirname(dll[["path"]]))   # a directory stands for the library inside it
\dontrun{
orvanel_load("build")                  # the CMake build directory of a checkout
orvanel_load("C:/Program Files/orvanel/bin/orvanel_ext.dll")
}
}
