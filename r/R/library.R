# Finding and loading the shared library.
#
# The package computes with liborvanel_ext, the library that the project's CMake build
# produces, so that R sees exactly the bits that the C tests check: it loads the file at
# run time (dyn.load) and hands the addresses of its functions to its own routines for
# .Call (src/native.c), which call them on R's vectors. orvanel_load() and
# ORVANEL_LIBRARY name that library; a name of the first library, liborvanel, stands for
# liborvanel_ext beside it.

entry_names <- c("orvanel_version", "orvanel_smooth_many", "orvanel_viterbi", "orvanel_expected_counts",
                 "orvanel_sample_paths", "orvanel_emission_sizes", "orvanel_log_densities", "orvanel_em_statistics",
                 "orvanel_em_maximise")

# The loaded library (DLLInfo: dll) and the addresses of its functions (by name).
loaded <- new.env(parent = emptyenv())

library_file_name <- function(system = Sys.info()[["sysname"]], name = "orvanel_ext") {
  switch(system,
         Windows = paste0(name, ".dll"),
         Darwin = paste0("lib", name, ".dylib"),
         paste0("lib", name, ".so"))
}

# A variable of the pkg-config file of `package`, or nothing.
pkg_config_variable <- function(name, package) {
  if (!nzchar(Sys.which("pkg-config"))) return(character())
  value <- suppressWarnings(system2("pkg-config", c(paste0("--variable=", name), package),
                                    stdout = TRUE, stderr = FALSE))
  if (is.null(attr(value, "status")) && length(value) == 1L && nzchar(value)) value else character()
}

# Where an installed library lies. On Unix: the directory that pkg-config reports, then
# the usual prefixes (CMake installs into <prefix>/lib, or <prefix>/lib/<multiarch> for
# /usr). On Windows, where CMake installs the DLL into <prefix>/bin: the bin directory
# of the prefix that pkg-config reports (MSYS2, Rtools), of CMake's default prefix
# %ProgramFiles%/orvanel, then the directories on PATH, as the Windows loader searches.
installed_places <- function(system = Sys.info()[["sysname"]]) {
  name <- "orvanel_ext"
  directories <- if (system == "Windows") {
    program_files <- Sys.getenv("ProgramFiles")
    c(file.path(pkg_config_variable("prefix", name), "bin"),
      if (nzchar(program_files)) file.path(program_files, "orvanel", "bin"),
      strsplit(Sys.getenv("PATH"), ";", fixed = TRUE)[[1L]])
  } else {
    c(pkg_config_variable("libdir", name), "/usr/local/lib", Sys.glob("/usr/lib/*-linux-gnu*"), "/usr/lib")
  }
  directories <- unique(directories[nzchar(directories)])
  places <- file.path(directories, library_file_name(system))
  stats::setNames(places, rep("installed", length(places)))
}

# The places to try, named by where each comes from. An explicit path or the
# environment variable is the only place tried: a caller who names a library must not
# silently get another one.
library_candidates <- function(path) {
  if (!is.null(path)) {
    if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path))
      fail("path must be one file or directory name; got ", describe(path))
    return(c("path argument" = path))
  }
  variable <- Sys.getenv("ORVANEL_LIBRARY")
  if (nzchar(variable)) return(c(ORVANEL_LIBRARY = variable))
  installed_places()
}

# The first candidate that exists; a directory stands for the library file inside it,
# and the first library's file for the one beside it.
find_library <- function(candidates) {
  name <- "orvanel_ext"
  files <- ifelse(dir.exists(candidates), file.path(candidates, library_file_name()), candidates)
  first <- basename(files) == library_file_name(name = "orvanel")
  files[first] <- file.path(dirname(files[first]), library_file_name())
  found <- which(file.exists(files) & !dir.exists(files))
  if (length(found) == 0L) {
    fail("cannot find the ", name, " shared library; looked at:\n",
         paste0("  ", files, " (", names(candidates), ")", collapse = "\n"),
         "\nBuild it (cmake -S . -B build && cmake --build build), then pass its path to ",
         "orvanel_load() or set ORVANEL_LIBRARY to it.")
  }
  normalizePath(files[[found[1L]]])
}

# Loads `file` and checks that it is a liborvanel_ext of the version that the package was
# built for; the DLLInfo and the addresses of its functions.
load_checked <- function(file) {
  dll <- tryCatch(dyn.load(file), error = function(e) fail("cannot load ", file, ": ", conditionMessage(e)))
  addresses <- lapply(stats::setNames(entry_names, entry_names), function(name) {
    tryCatch(getNativeSymbolInfo(name, dll)$address, error = function(e) NULL)
  })
  missing <- entry_names[vapply(addresses, is.null, logical(1))]
  versions <- if (!length(missing)) .Call(C_orvanel_R_version, addresses$orvanel_version)
  if (length(missing) || versions[[1L]] %/% 10000L != versions[[2L]] %/% 10000L) {
    dyn.unload(file)
    if (length(missing)) fail(file, " is not the orvanel_ext library: it lacks ", paste(missing, collapse = ", "))
    fail(file, " is orvanel_ext ", version_text(versions[[1L]]), "; the package was built for ",
         version_text(versions[[2L]]), ": use the package of the same source tree as the library")
  }
  list(dll = dll, addresses = addresses)
}

# 10203 as "1.2.3".
version_text <- function(number) paste(number %/% 10000L, number %/% 100L %% 100L, number %% 100L, sep = ".")

# Loads the library once; a later call with another path replaces it (man/orvanel_load.Rd).
orvanel_load <- function(path = NULL) {
  file <- find_library(library_candidates(path))
  if (!is.null(loaded$dll) && identical(loaded$dll[["path"]], file)) return(invisible(loaded$dll))
  library <- load_checked(file)
  # Swap only once the new library is checked, so that a failed load keeps the old one.
  unload()
  loaded$dll <- library$dll
  loaded$addresses <- library$addresses
  invisible(library$dll)
}

# The address of the loaded library's function `name`.
entry <- function(name) {
  if (is.null(loaded$dll)) orvanel_load()
  loaded$addresses[[name]]
}

unload <- function() {
  if (!is.null(loaded$dll)) dyn.unload(loaded$dll[["path"]])
  loaded$dll <- NULL
}

.onUnload <- function(libpath) {
  unload()
  library.dynam.unload("orvanel", libpath)
}
