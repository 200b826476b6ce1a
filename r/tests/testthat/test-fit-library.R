# EM through the library: its E-step against the enumeration of every path, one EM step,
# parameter recovery, and the same fit in Python to 1e-10.

small_case <- function(variant, K, T, seed) {
  set.seed(seed)
  M <- if (variant == "homogeneous") 1L else 2L
  transition <- array(stats::runif(K * K * M) * (stats::runif(K * K * M) > 0.3), c(K, K, M))
  for (m in seq_len(M)) {
    transition[, , m] <- transition[, , m] + 0.3 * diag(K)
    transition[, , m] <- transition[, , m] / rowSums(transition[, , m])
  }
  initial <- matrix(stats::runif(K * M) + 0.05, K)
  initial <- sweep(initial, 2L, colSums(initial), "/")
  if (M == 1L) {
    initial <- as.vector(initial)
    transition <- transition[, , 1L]
  }
  list(model = orvanel_model(initial, transition, orvanel_gaussian(stats::rnorm(K, 0, 2), stats::runif(K, 0.5, 2))),
       x = stats::rnorm(T, 0, 2),
       classes = if (variant != "homogeneous") sample.int(M, T, replace = TRUE),
       restarts = if (variant == "restarting") as.integer(stats::runif(T) < 0.4))
}

cases <- list(c("homogeneous", 3, 6), c("annotated", 2, 7), c("restarting", 3, 6), c("restarting", 2, 7))

test_that("the library's E-step and one EM step are the enumeration's", {
  for (n in seq_along(cases)) {
    case <- small_case(cases[[n]][[1L]], as.integer(cases[[n]][[2L]]), as.integer(cases[[n]][[3L]]), n)
    data <- fit_data(case$model, case$x, case$classes, case$restarts)
    library <- orvanel:::expectations(case$model, data)
    enumerated <- enumerate_expectations(case$model, data)
    for (name in c("transitions", "initial", "occupancy", "log_likelihood"))
      expect_equal(library[[name]], enumerated[[name]], tolerance = 1e-12, label = paste(cases[[n]], name))
    expect_equal(library$posteriors, enumerated$posteriors, tolerance = 1e-12)
    # the small random chains leave classes and rows without data, and states on few points
    suppressWarnings({
      one <- orvanel_fit(case$x, case$model$n_states, case$model$emission, classes = case$classes,
                         restarts = case$restarts, start = case$model, max_iter = 1, tol = 0)
      expected <- orvanel:::maximise(case$model, enumerated, data)
    })
    expect_equal(one$model, expected, tolerance = 1e-11, ignore_attr = TRUE)
  }
})

test_that("the model decodes and scores as the enumeration", {
  case <- small_case("restarting", 3, 6, 9)
  enumerated <- enumerate_statistics(orvanel:::emission_log_likelihood(case$model$emission, matrix(case$x)),
                                     case$model$initial, case$model$transition, case$classes, case$restarts)
  expect_equal(predict(case$model, case$x, case$classes, case$restarts)$smoothed, enumerated$posteriors,
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(logLik(case$model, case$x, case$classes, case$restarts), enumerated$log_likelihood, tolerance = 1e-13)
  paths <- all_paths(6, 3)
  logs <- orvanel:::emission_log_likelihood(case$model$emission, matrix(case$x))
  joint <- path_log_weights(paths, case$model$initial, case$model$transition, case$classes, case$restarts) +
    rowSums(matrix(logs[cbind(rep(1:6, each = nrow(paths)), as.vector(paths))], nrow(paths)))
  best <- predict(case$model, case$x, case$classes, case$restarts, type = "viterbi")
  expect_identical(best$path, as.integer(paths[which.max(joint), ]))
  expect_equal(best$log_weight, max(joint), tolerance = 1e-12)
})

test_that("a long simulated chain's parameters are recovered", {
  transition <- rbind(c(0.90, 0.07, 0.03), c(0.05, 0.90, 0.05), c(0.04, 0.06, 0.90))
  true <- orvanel_model(c(0.5, 0.3, 0.2), transition, orvanel_gaussian(c(-2, 0, 2.5), c(0.5, 1, 0.8)))
  simulated <- simulate(true, seed = 2, steps = 20000)
  fitted <- orvanel_fit(simulated$observations, 3, "gaussian", seed = 4)$model
  order <- order(fitted$emission$means)
  expect_lt(max(abs(fitted$emission$means[order] - c(-2, 0, 2.5)) / sqrt(c(0.5, 1, 0.8))), 0.05)
  expect_lt(max(abs(fitted$transition[order, order] - transition)), 0.02)
})

# The same fit in Python (Debian's interpreter, the package of this repository).
python_fit <- function(directory, family) {
  script <- sprintf(r"(
import numpy as np, orvanel
d = "%s"
read = lambda name: np.loadtxt(f"{d}/{name}.csv", delimiter=",", ndmin=2)
family = "%s"
x = read("x")
x = x[:, 0] if x.shape[1] == 1 else x
if family == "categorical":
    x = x.astype(int) - 1
    emission = orvanel.Categorical(read("probabilities"))
elif family == "poisson":
    x = x.astype(int)
    emission = orvanel.Poisson(read("rates")[:, 0])
else:
    emission = orvanel.Gaussian(read("means"), read("covariances").reshape(3, 2, 2))
transition = read("transition").reshape(2, 3, 3)
start = orvanel.Model(read("initial"), transition, emission)
classes, restarts = read("classes")[:, 0].astype(int), read("restarts")[:, 0].astype(int)
fitted = orvanel.fit(x, 3, emission, classes=classes, restarts=restarts, start=start, max_iter=25, tol=0).model
np.savetxt(f"{d}/fitted_initial.csv", fitted.initial, delimiter=",", fmt="%%.17g")
np.savetxt(f"{d}/fitted_transition.csv", fitted.transition.reshape(6, 3), delimiter=",", fmt="%%.17g")
for name, value in fitted.emission.arrays().items():
    if name not in ("covariance", "variance_floor"):
        np.savetxt(f"{d}/fitted_{name}.csv", np.reshape(value, (len(value), -1)), delimiter=",", fmt="%%.17g")
)", directory, family)
  repository <- normalizePath(file.path(testthat::test_path(), "..", "..", ".."))
  output <- system2("/usr/bin/python3", c("-c", shQuote(script)), stdout = TRUE, stderr = TRUE,
                    env = paste0("PYTHONPATH=", file.path(repository, "python")))
  expect_null(attr(output, "status"), label = paste(output, collapse = "\n"))
  function(name) unname(as.matrix(utils::read.csv(file.path(directory, paste0("fitted_", name, ".csv")),
                                                  header = FALSE)))
}

test_that("R and Python fit the same parameters from the same start to 1e-10", {
  set.seed(21)
  transition <- array(c(rbind(c(0.8, 0.15, 0.05), c(0.1, 0.8, 0.1), c(0.05, 0.15, 0.8)),
                        rbind(c(0.6, 0.3, 0.1), c(0.2, 0.6, 0.2), c(0.1, 0.3, 0.6))), c(3, 3, 2))
  initial <- cbind(c(0.5, 0.3, 0.2), c(0.2, 0.3, 0.5))
  emissions <- list(
    categorical = orvanel_categorical(rbind(c(0.6, 0.3, 0.1), c(0.2, 0.6, 0.2), c(0.1, 0.2, 0.7))),
    poisson = orvanel_poisson(c(1, 4, 9)),
    gaussian = orvanel_gaussian(rbind(c(-1, 0), c(0, 1), c(1.5, -1)),
                                array(c(1, 0.3, 0.3, 1, 0.5, 0, 0, 0.5, 1, -0.2, -0.2, 0.8), c(2, 2, 3))))
  classes <- rep(c(1, 2, 1, 2), each = 250)
  restarts <- as.integer(stats::runif(1000) < 0.01)
  for (family in names(emissions)) {
    true <- orvanel_model(initial, transition, emissions[[family]])
    x <- simulate(true, steps = 1000, classes = classes, restarts = restarts)$observations
    start <- orvanel_model(initial[, 2:1], transition[3:1, 3:1, ], emissions[[family]])
    directory <- withr::local_tempdir()
    write <- function(value, name) utils::write.table(value, file.path(directory, paste0(name, ".csv")), sep = ",",
                                                      row.names = FALSE, col.names = FALSE)
    write(x, "x")
    write(t(start$initial), "initial")
    write(do.call(rbind, lapply(1:2, function(m) start$transition[, , m])), "transition")
    write(classes, "classes")
    write(restarts, "restarts")
    emission <- start$emission
    switch(family, categorical = write(emission$probabilities, "probabilities"), poisson = write(emission$rates, "rates"),
           gaussian = {
             write(emission$means, "means")
             write(t(apply(emission$covariances, 3L, as.vector)), "covariances")
           })
    fitted_python <- python_fit(directory, family)
    fitted <- suppressWarnings(orvanel_fit(x, 3, emission, classes = classes, restarts = restarts, start = start,
                                           max_iter = 25, tol = 0))$model
    relative <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))
    expect_lt(relative(t(fitted$initial), fitted_python("initial")), 1e-10, label = family)
    expect_lt(relative(do.call(rbind, lapply(1:2, function(m) fitted$transition[, , m])),
                       fitted_python("transition")), 1e-10, label = family)
    parameters <- switch(family, categorical = list(fitted$emission$probabilities, fitted_python("probabilities")),
                         poisson = list(fitted$emission$rates, as.vector(fitted_python("rates"))),
                         gaussian = list(cbind(fitted$emission$means, t(apply(fitted$emission$covariances, 3L, as.vector))),
                                         cbind(fitted_python("means"), fitted_python("covariances"))))
    expect_lt(relative(parameters[[1L]], parameters[[2L]]), 1e-10, label = family)
  }
})
