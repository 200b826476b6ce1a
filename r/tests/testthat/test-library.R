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
  missing <- file.path(tempdir(), "nowhere", "liborvanel_ext.so")
  expect_error(orvanel_load(missing), paste0(missing, " (path argument)"), fixed = TRUE)
  expect_error(with_variable("ORVANEL_LIBRARY", missing, orvanel_load()), paste0(missing, " (ORVANEL_LIBRARY)"), fixed = TRUE)
  expect_error(orvanel_load(c("a", "b")), "path must be one file or directory name; got a character vector of length 2",
               fixed = TRUE)
})

test_that("without a name, the installed places are searched and all of them reported", {
  places <- with_variable("ORVANEL_LIBRARY", NA, orvanel:::library_candidates(NULL))
  expect_true(all(names(places) == "installed"))
  expect_true("/usr/local/lib/liborvanel_ext.so" %in% places)
  error <- expect_error(orvanel:::find_library(c(installed = "/no/lib/liborvanel_ext.so",
                                                 installed = "/no/lib64/liborvanel_ext.so")))
  expect_match(conditionMessage(error), paste0("looked at:\n  /no/lib/liborvanel_ext.so (installed)\n",
                                               "  /no/lib64/liborvanel_ext.so (installed)\n"), fixed = TRUE)
  expect_match(conditionMessage(error), "set ORVANEL_LIBRARY", fixed = TRUE)
})

test_that("the library that pkg-config knows comes first among the installed places", {
  dll <- orvanel_load()
  pc <- file.path(tempfile("pkgconfig"))
  dir.create(pc)
  writeLines(c(paste0("libdir=", dirname(dll[["path"]])), "Name: orvanel", "Description: test",
               "Version: 1.0.0", "Libs: -L${libdir} -lorvanel_ext"), file.path(pc, "orvanel_ext.pc"))
  with_variable("PKG_CONFIG_PATH", pc, with_variable("ORVANEL_LIBRARY", NA, {
    expect_identical(unname(orvanel:::installed_places()[1]), file.path(dirname(dll[["path"]]), "liborvanel_ext.so"))
    expect_identical(orvanel_load(), dll)
  }))
})

test_that("on Windows the DLL is looked for in the bin folders of the prefixes, then on PATH", {
  pc <- file.path(tempfile("pkgconfig"))
  dir.create(pc)
  writeLines(c("prefix=C:/msys64/ucrt64", "libdir=${prefix}/lib", "Name: orvanel", "Description: test",
               "Version: 1.0.0", "Libs: -L${libdir} -lorvanel_ext"), file.path(pc, "orvanel_ext.pc"))
  places <- with_variable("PKG_CONFIG_PATH", pc, with_variable("ProgramFiles", "C:/Program Files", {
    orvanel:::installed_places("Windows")
  }))
  expect_identical(unname(places[1:2]), c("C:/msys64/ucrt64/bin/orvanel_ext.dll",
                                          "C:/Program Files/orvanel/bin/orvanel_ext.dll"))
  expect_true(all(names(places) == "installed"))

  # PATH without pkg-config on it: the DLL's folders on PATH, in order, without repeats.
  places <- with_variable("PATH", "C:\\R\\bin;;D:/tools;C:\\R\\bin", with_variable("ProgramFiles", NA, {
    orvanel:::installed_places("Windows")
  }))
  expect_identical(unname(places), c("C:\\R\\bin/orvanel_ext.dll", "D:/tools/orvanel_ext.dll"))
  expect_identical(orvanel:::library_file_name("Windows"), "orvanel_ext.dll")
})

test_that("a directory stands for the library inside it, and loading it again changes nothing", {
  dll <- orvanel_load()
  expect_identical(orvanel_load(dirname(dll[["path"]])), dll)
  expect_identical(orvanel_load(dll[["path"]]), dll)
})

test_that("a library without the functions of orvanel_ext is refused and the loaded one kept", {
  other <- file.path(R.home("lib"), paste0("libR", .Platform$dynlib.ext))
  expect_true(file.exists(other))
  expect_error(orvanel_load(other), "is not the orvanel_ext library: it lacks orvanel_version, orvanel_smooth_many",
               fixed = TRUE)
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

test_that("the first library's name stands for liborvanel_ext beside it", {
  dll <- orvanel_load()
  first <- file.path(dirname(dll[["path"]]), "liborvanel.so")
  expect_identical(orvanel_load(first), dll)
  expect_identical(with_variable("ORVANEL_LIBRARY", first, orvanel_load()), dll)
  missing <- file.path(tempdir(), "nowhere", "liborvanel.so")
  expect_error(orvanel_load(missing), paste0(file.path(dirname(missing), "liborvanel_ext.so"), " (path argument)"),
               fixed = TRUE)
})

test_that("the package's copy of orvanel_ext.h is the library's header", {
  copy <- file.path("..", "..", "src", "orvanel_ext.h")
  header <- file.path("..", "..", "..", "include", "orvanel_ext.h")
  skip_if_not(file.exists(copy) && file.exists(header), "not run from the source tree")
  expect_identical(readLines(copy), readLines(header))
})

test_that("the package's routines refuse arguments that do not fit the library's structs", {
  model <- list(0L, 2L, 1L, c(0.5, 0.5), as.double(homogeneous_example$transition))
  E <- list(homogeneous_example$likelihoods)
  call <- function(address = orvanel:::entry("orvanel_smooth_many"), m = model, likelihoods = E, classes = NULL,
                   restarts = NULL, threads = 1L, log = 0L) {
    .Call(orvanel:::C_orvanel_R_smooth_many, address, m, likelihoods, classes, restarts, threads, log)
  }
  expect_identical(call()$filtered[[1L]], direct_drivers(homogeneous_example)$filtered)
  versions <- .Call(orvanel:::C_orvanel_R_version, orvanel:::entry("orvanel_version"))
  expect_identical(versions[[1L]], versions[[2L]])  # the library's, and that of the package's header
  expect_identical(orvanel:::version_text(10203L), "1.2.3")
  cases <- list(  # the faulty arguments, and what the routine says of them
    list(list(address = NULL), "not the address of a function"),
    list(list(m = model[1:4]), "the model must be a list of 5"),
    list(list(m = replace(model, 2L, list(0L))), "K and M must be at least 1"),
    list(list(m = replace(model, 2L, list(2))), "K must be one integer"),
    list(list(m = replace(model, 2L, list(.Machine$integer.max))), "K x K x M is too large"),
    list(list(m = replace(model, 4L, list(0.5))), "initial must be a double vector of length 2"),
    list(list(m = replace(model, 5L, list(as.double(1:3)))), "transition must be a double vector of length 4"),
    list(list(likelihoods = E[[1L]]), "the rows must be a list"),
    list(list(likelihoods = list(1:4)), "rows must be T x K doubles"),
    list(list(likelihoods = list(as.double(1:3))), "rows must be T x K doubles"),
    list(list(likelihoods = list(seq(1, 2 * (2^32 + 2)))), "T <= 2147483647"),  # compact: no memory
    list(list(classes = list(c(1L, 1L, 1L))), "classes must be T integers"),
    list(list(restarts = list(c(0, 0))), "restarts must be T integers"),
    list(list(classes = list()), "classes must be a list of 1"),
    list(list(threads = NA_integer_), "threads must be one integer"))
  for (case in cases) expect_error(do.call(call, case[[1L]]), case[[2L]], fixed = TRUE)
  expect_error(.Call(orvanel:::C_orvanel_R_sample_paths, orvanel:::entry("orvanel_sample_paths"), model, NULL, NULL,
                     call()$filtered, 1L, 2^64, 1L), "the seed a whole number in [0, 2^64)", fixed = TRUE)
})

test_that("the package cites itself with its year and version, and states its licence", {
  entry <- expect_silent(utils::citation("orvanel"))
  expect_identical(entry$year, "2026")
  expect_match(entry$note, paste("R package version", utils::packageVersion("orvanel")), fixed = TRUE)
  expect_identical(utils::packageDescription("orvanel")$License, "BSD_3_clause + file LICENSE")
})
