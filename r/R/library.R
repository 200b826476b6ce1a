# Finding and loading the shared library.
#
# The package carries no compiled code: it loads the one library that the project's
# CMake build produces, so that R sees exactly the bits that the C tests check, and
# calls its six drivers through .C.

driver_names <- c("Forward", "Backward", "Forward_Annot", "Backward_Annot",
                  "Forward_Annot_restart0", "Backward_Annot_restart0")

# The loaded library (a DLLInfo) and its drivers (NativeSymbolInfo by name).
loaded <- new.env(parent = emptyenv())

library_file_name <- function(system = Sys.info()[["sysname"]]) {
  switch(system,
         Windows = "orvanel.dll",
         Darwin = "liborvanel.dylib",
         "liborvanel.so")
}

# A variable of orvanel's pkg-config file, or nothing.
pkg_config_variable <- function(name) {
  if (!nzchar(Sys.which("pkg-config"))) return(character())
  value <- suppressWarnings(system2("pkg-config", c(paste0("--variable=", name), "orvanel"),
                                    stdout = TRUE, stderr = FALSE))
  if (is.null(attr(value, "status")) && length(value) == 1L && nzchar(value)) value else character()
}

# Where an installed library lies. On Unix: the directory that pkg-config reports, then
# the usual prefixes (CMake installs into <prefix>/lib, or <prefix>/lib/<multiarch> for
# /usr). On Windows, where CMake installs the DLL into <prefix>/bin: the bin directory
# of the prefix that pkg-config reports (MSYS2, Rtools), of CMake's default prefix
# %ProgramFiles%/orvanel, then the directories on PATH, as the Windows loader searches.
installed_places <- function(system = Sys.info()[["sysname"]]) {
  directories <- if (system == "Windows") {
    program_files <- Sys.getenv("ProgramFiles")
    c(file.path(pkg_config_variable("prefix"), "bin"),
      if (nzchar(program_files)) file.path(program_files, "orvanel", "bin"),
      strsplit(Sys.getenv("PATH"), ";", fixed = TRUE)[[1L]])
  } else {
    c(pkg_config_variable("libdir"), "/usr/local/lib", Sys.glob("/usr/lib/*-linux-gnu*"), "/usr/lib")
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

# The first candidate that exists; a directory stands for the library file inside it.
find_library <- function(candidates) {
  files <- ifelse(dir.exists(candidates), file.path(candidates, library_file_name()), candidates)
  found <- which(file.exists(files) & !dir.exists(files))
  if (length(found) == 0L) {
    fail("cannot find the orvanel shared library; looked at:\n",
         paste0("  ", files, " (", names(candidates), ")", collapse = "\n"),
         "\nBuild it (cmake -S . -B build && cmake --build build), then pass its path to ",
         "orvanel_load() or set ORVANEL_LIBRARY to it.")
  }
  normalizePath(files[[found[1L]]])
}

# Loads the library once; a later call with another path replaces it (man/orvanel_load.Rd).
orvanel_load <- function(path = NULL) {
  file <- find_library(library_candidates(path))
  if (!is.null(loaded$dll) && identical(loaded$dll[["path"]], file)) return(invisible(loaded$dll))

  dll <- tryCatch(dyn.load(file), error = function(e) fail("cannot load ", file, ": ", conditionMessage(e)))
  drivers <- lapply(stats::setNames(driver_names, driver_names), function(name) {
    tryCatch(getNativeSymbolInfo(name, dll), error = function(e) NULL)
  })
  missing <- driver_names[vapply(drivers, is.null, logical(1))]
  if (length(missing)) {
    dyn.unload(file)
    fail(file, " is not the orvanel library: it lacks ", paste(missing, collapse = ", "))
  }
  # Swap only once the new library is complete, so that a failed load keeps the old one.
  if (!is.null(loaded$dll)) dyn.unload(loaded$dll[["path"]])
  loaded$dll <- dll
  loaded$drivers <- drivers
  invisible(dll)
}

driver <- function(name) {
  if (is.null(loaded$dll)) orvanel_load()
  loaded$drivers[[name]]
}

.onUnload <- function(libpath) {
  if (!is.null(loaded$dll)) dyn.unload(loaded$dll[["path"]])
}
