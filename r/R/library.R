# Finding and loading the shared libraries.
#
# The package carries no compiled code: it loads the libraries that the project's CMake
# build produces, so that R sees exactly the bits that the C tests check. It computes
# with the second library, liborvanel_ext, through the by-address entry points that it
# has for .C (orvanel_ext_flat.h); the first, liborvanel, is what orvanel_load() and
# ORVANEL_LIBRARY name, and the second is looked for beside it unless
# ORVANEL_EXT_LIBRARY names it.

driver_names <- c("Forward", "Backward", "Forward_Annot", "Backward_Annot",
                  "Forward_Annot_restart0", "Backward_Annot_restart0")
entry_names <- c("orvanel_R_smooth_many", "orvanel_R_viterbi", "orvanel_R_expected_counts",
                 "orvanel_R_sample_paths")

# The loaded libraries (DLLInfo: dll, ext) and the second one's entry points
# (NativeSymbolInfo by name).
loaded <- new.env(parent = emptyenv())

library_file_name <- function(system = Sys.info()[["sysname"]], name = "orvanel") {
  switch(system,
         Windows = paste0(name, ".dll"),
         Darwin = paste0("lib", name, ".dylib"),
         paste0("lib", name, ".so"))
}

# A variable of a pkg-config file of orvanel's, or nothing.
pkg_config_variable <- function(name, package = "orvanel") {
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
installed_places <- function(system = Sys.info()[["sysname"]], name = "orvanel") {
  directories <- if (system == "Windows") {
    program_files <- Sys.getenv("ProgramFiles")
    c(file.path(pkg_config_variable("prefix", name), "bin"),
      if (nzchar(program_files)) file.path(program_files, "orvanel", "bin"),
      strsplit(Sys.getenv("PATH"), ";", fixed = TRUE)[[1L]])
  } else {
    c(pkg_config_variable("libdir", name), "/usr/local/lib", Sys.glob("/usr/lib/*-linux-gnu*"), "/usr/lib")
  }
  directories <- unique(directories[nzchar(directories)])
  places <- file.path(directories, library_file_name(system, name))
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

# Where the second library is looked for once the first is `file`: ORVANEL_EXT_LIBRARY
# alone when set, else beside the first, then the installed places.
ext_candidates <- function(file) {
  variable <- Sys.getenv("ORVANEL_EXT_LIBRARY")
  if (nzchar(variable)) return(c(ORVANEL_EXT_LIBRARY = variable))
  name <- "orvanel_ext"
  c("beside the orvanel library" = file.path(dirname(file), library_file_name(name = name)),
    installed_places(name = name))
}

# The first candidate that exists; a directory stands for the library file inside it.
find_library <- function(candidates, name = "orvanel", variable = "ORVANEL_LIBRARY") {
  files <- ifelse(dir.exists(candidates), file.path(candidates, library_file_name(name = name)), candidates)
  found <- which(file.exists(files) & !dir.exists(files))
  if (length(found) == 0L) {
    fail("cannot find the ", name, " shared library; looked at:\n",
         paste0("  ", files, " (", names(candidates), ")", collapse = "\n"),
         "\nBuild it (cmake -S . -B build && cmake --build build), then pass its path to ",
         "orvanel_load() or set ", variable, " to it.")
  }
  normalizePath(files[[found[1L]]])
}

# Loads `file` and checks that it has the functions `names`; the DLLInfo and the symbols.
load_checked <- function(file, names, what) {
  dll <- tryCatch(dyn.load(file), error = function(e) fail("cannot load ", file, ": ", conditionMessage(e)))
  symbols <- lapply(stats::setNames(names, names), function(name) {
    tryCatch(getNativeSymbolInfo(name, dll), error = function(e) NULL)
  })
  missing <- names[vapply(symbols, is.null, logical(1))]
  if (length(missing)) {
    dyn.unload(file)
    fail(file, " is not the ", what, " library: it lacks ", paste(missing, collapse = ", "))
  }
  list(dll = dll, symbols = symbols)
}

# Loads the libraries once; a later call with another path replaces them (man/orvanel_load.Rd).
orvanel_load <- function(path = NULL) {
  file <- find_library(library_candidates(path))
  if (!is.null(loaded$dll) && identical(loaded$dll[["path"]], file)) return(invisible(loaded$dll))

  first <- load_checked(file, driver_names, "orvanel")
  second <- tryCatch({
    ext_file <- find_library(ext_candidates(file), "orvanel_ext", "ORVANEL_EXT_LIBRARY")
    load_checked(ext_file, entry_names, "orvanel_ext")
  }, error = function(e) {
    dyn.unload(file)
    stop(e)
  })
  # Swap only once the new libraries are complete, so that a failed load keeps the old ones.
  unload(keep = c(first$dll[["path"]], second$dll[["path"]]))
  loaded$dll <- first$dll
  loaded$ext <- second$dll
  loaded$entries <- second$symbols
  invisible(first$dll)
}

entry <- function(name) {
  if (is.null(loaded$dll)) orvanel_load()
  loaded$entries[[name]]
}

# Unloads the loaded libraries but those at the paths `keep` (loaded again in their place).
unload <- function(keep = character()) {
  for (dll in list(loaded$ext, loaded$dll)) if (!is.null(dll) && !dll[["path"]] %in% keep) dyn.unload(dll[["path"]])
}

.onUnload <- function(libpath) unload()
