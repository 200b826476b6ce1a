# Evaluates code with the environment variable set to value (NA: unset).
with_variable <- function(name, value, code) {
  old <- Sys.getenv(name, unset = NA)
  restore <- function(value) {
    if (is.na(value)) Sys.unsetenv(name) else do.call(Sys.setenv, stats::setNames(list(value), name))
  }
  on.exit(restore(old))
  restore(value)
  code
}

test_that("a named library that does not exist is an error naming where it looked", {
  missing <- file.path(tempdir(), "nowhere", "liborvanel.so")
  expect_error(orvanel_load(missing), paste0(missing, " (path argument)"), fixed = TRUE)
  expect_error(with_variable("ORVANEL_LIBRARY", missing, orvanel_load()), paste0(missing, " (ORVANEL_LIBRARY)"), fixed = TRUE)
  expect_error(orvanel_load(c("a", "b")), "path must be one file or directory name; got a character vector of length 2",
               fixed = TRUE)
})

test_that("without a name, the installed places are searched and all of them reported", {
  places <- with_variable("ORVANEL_LIBRARY", NA, orvanel:::library_candidates(NULL))
  expect_true(all(names(places) == "installed"))
  expect_true("/usr/local/lib/liborvanel.so" %in% places)
  error <- expect_error(orvanel:::find_library(c(installed = "/no/lib/liborvanel.so",
                                                 installed = "/no/lib64/liborvanel.so")))
  expect_match(conditionMessage(error), paste0("looked at:\n  /no/lib/liborvanel.so (installed)\n",
                                               "  /no/lib64/liborvanel.so (installed)\n"), fixed = TRUE)
  expect_match(conditionMessage(error), "set ORVANEL_LIBRARY", fixed = TRUE)
})

test_that("the library that pkg-config knows comes first among the installed places", {
  dll <- orvanel_load()
  pc <- file.path(tempfile("pkgconfig"))
  dir.create(pc)
  writeLines(c(paste0("libdir=", dirname(dll[["path"]])), "Name: orvanel", "Description: test",
               "Version: 1.0.0", "Libs: -L${libdir} -lorvanel"), file.path(pc, "orvanel.pc"))
  with_variable("PKG_CONFIG_PATH", pc, with_variable("ORVANEL_LIBRARY", NA, {
    expect_identical(unname(orvanel:::installed_places()[1]), file.path(dirname(dll[["path"]]), "liborvanel.so"))
    expect_identical(orvanel_load(), dll)
  }))
})

test_that("on Windows the DLL is looked for in the bin folders of the prefixes, then on PATH", {
  pc <- file.path(tempfile("pkgconfig"))
  dir.create(pc)
  writeLines(c("prefix=C:/msys64/ucrt64", "libdir=${prefix}/lib", "Name: orvanel", "Description: test",
               "Version: 1.0.0", "Libs: -L${libdir} -lorvanel"), file.path(pc, "orvanel.pc"))
  places <- with_variable("PKG_CONFIG_PATH", pc, with_variable("ProgramFiles", "C:/Program Files", {
    orvanel:::installed_places("Windows")
  }))
  expect_identical(unname(places[1:2]), c("C:/msys64/ucrt64/bin/orvanel.dll", "C:/Program Files/orvanel/bin/orvanel.dll"))
  expect_true(all(names(places) == "installed"))

  # PATH without pkg-config on it: the DLL's folders on PATH, in order, without repeats.
  places <- with_variable("PATH", "C:\\R\\bin;;D:/tools;C:\\R\\bin", with_variable("ProgramFiles", NA, {
    orvanel:::installed_places("Windows")
  }))
  expect_identical(unname(places), c("C:\\R\\bin/orvanel.dll", "D:/tools/orvanel.dll"))
  expect_identical(orvanel:::library_file_name("Windows"), "orvanel.dll")
})

test_that("a directory stands for the library inside it, and loading it again changes nothing", {
  dll <- orvanel_load()
  expect_identical(orvanel_load(dirname(dll[["path"]])), dll)
  expect_identical(orvanel_load(dll[["path"]]), dll)
})

test_that("a library without the drivers is refused and the loaded one kept", {
  other <- file.path(R.home("lib"), paste0("libR", .Platform$dynlib.ext))
  expect_true(file.exists(other))
  expect_error(orvanel_load(other), "is not the orvanel library: it lacks Forward, Backward", fixed = TRUE)
  expect_identical(smooth(homogeneous_example)$filtered, direct_drivers(homogeneous_example)$filtered)
})

test_that("a call that the library refuses is reported, not read as a result", {
  # A sequence of no step, which the checks never let through.
  unchecked <- list(variant = "homogeneous", T = 0L, K = 2L, M = 1L, emission = double(0), initial = c(0.5, 0.5),
                    transition = homogeneous_example$transition)
  expect_error(orvanel:::run_smooth(list(unchecked), 1L, FALSE),
               "the orvanel_ext library refused the call of orvanel_R_smooth_many (status code -2, sequence 1)",
               fixed = TRUE, class = "orvanel_refused")
})

test_that("the second library is found beside the first, or where ORVANEL_EXT_LIBRARY says", {
  dll <- orvanel_load()
  beside <- orvanel:::ext_candidates(dll[["path"]])
  expect_identical(unname(beside[1]), file.path(dirname(dll[["path"]]), "liborvanel_ext.so"))
  expect_identical(names(beside)[1], "beside the orvanel library")
  missing <- file.path(tempdir(), "nowhere", "liborvanel_ext.so")
  expect_identical(with_variable("ORVANEL_EXT_LIBRARY", missing, orvanel:::ext_candidates(dll[["path"]])),
                   c(ORVANEL_EXT_LIBRARY = missing))
  expect_error(orvanel:::find_library(c(ORVANEL_EXT_LIBRARY = missing), "orvanel_ext", "ORVANEL_EXT_LIBRARY"),
               paste0("cannot find the orvanel_ext shared library; looked at:\n  ", missing, " (ORVANEL_EXT_LIBRARY)"),
               fixed = TRUE)
})

test_that("the package cites itself with its year and version, and states its licence", {
  entry <- expect_silent(utils::citation("orvanel"))
  expect_identical(entry$year, "2026")
  expect_match(entry$note, paste("R package version", utils::packageVersion("orvanel")), fixed = TRUE)
  expect_identical(utils::packageDescription("orvanel")$License, "BSD_3_clause + file LICENSE")
})
