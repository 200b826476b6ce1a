\name{orvanel_load}
\alias{orvanel_load}
\title{Load the orvanel Shared Library}
\description{
  Finds and loads the orvanel shared library, once. \code{\link{orvanel_smooth}} and
  \code{\link{orvanel_filter}} call it on their first use, so calling it yourself is
  needed only to name a library explicitly or to call the drivers directly.
}
\usage{
orvanel_load(path = NULL)
}
\arguments{
  \item{path}{the library file (\file{liborvanel.so} on Linux, \file{orvanel.dll} on
    Windows), or a directory that holds it, such as the CMake build directory;
    \code{NULL} to search.}
}
\details{
  The library is looked for, in this order:
  \enumerate{
    \item \code{path}, when given: only there;
    \item else the environment variable \env{ORVANEL_LIBRARY}, when set: only there;
    \item else the installed library. On Linux and other Unix systems: the directory
      that \command{pkg-config --variable=libdir orvanel} reports, then
      \file{/usr/local/lib}, \file{/usr/lib/<multiarch>} and \file{/usr/lib}. On Windows,
      where the DLL lies in the \file{bin} folder of its prefix: \file{<prefix>/bin} for the
      prefix that \command{pkg-config --variable=prefix orvanel} reports (MSYS2, Rtools),
      \file{\%ProgramFiles\%/orvanel/bin} (where \command{cmake --install} puts it by
      default), then every directory on \env{PATH}.
  }
  A library that is named (by \code{path} or \env{ORVANEL_LIBRARY}) is the only one
  tried, so that a mistyped name is an error rather than another library.

  The package computes with the second library, \file{liborvanel_ext.so}
  (\file{orvanel_ext.dll} on Windows), through its entry points for \code{.C}
  (\file{include/orvanel_ext_flat.h}). It is looked for at \env{ORVANEL_EXT_LIBRARY}
  when that is set (only there), else beside the first library, then in the installed
  places above (with \command{pkg-config} asked about \code{orvanel_ext}). Both are
  loaded, or neither. When nothing is
  found, the error lists every place looked at. A file that lacks the six drivers is
  refused, and the library loaded before stays in use.

  Calling \code{orvanel_load} with another path replaces the loaded library.
}
\value{
  The \code{DLLInfo} of the loaded library, invisibly. With it the drivers can be called
  directly, e.g. \code{.C(getNativeSymbolInfo("Forward", dll), ...)}, following the
  conventions of \file{include/orvanel.h}: every argument by address, \code{integer}
  dimensions, column-major \code{double} matrices, results in arrays you pass. Note that
  \code{Backward_Annot_restart0} takes the initial distributions first.
}
\seealso{\code{\link{orvanel_smooth}}}
\examples{
dll <- orvanel_load()   # ORVANEL_LIBRARY, else the installed library
dll[["path"]]
orvanel_load(dirname(dll[["path"]]))   # a directory stands for the library inside it

# A driver called directly: every argument by address, results in the arrays passed
E <- c(0.9, 0.1, 0.2, 0.8)             # T x K = 2 x 2, column by column
out <- .C(getNativeSymbolInfo("Forward", dll), E, c(0.5, 0.5), c(0.7, 0.4, 0.3, 0.6),
          2L, 2L, F = double(4))
matrix(out$F, 2)
\dontrun{
orvanel_load("build")                  # the CMake build directory of a checkout
orvanel_load("C:/Program Files/orvanel/bin/orvanel.dll")
}
}
