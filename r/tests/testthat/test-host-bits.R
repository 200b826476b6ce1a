# The log-likelihood of a table of models as bit patterns that the Python package's tests
# hold too (python/tests/test_host_bits.py): both hosts report the library's own sum. The
# models are built from whole numbers and one division each, exact in both languages.

host_model <- function(T, K, M, classes, restarts, log) {
  t <- 0:(T - 1)
  k <- 0:(K - 1)
  likelihoods <- if (log) -800 - outer(t, k, "+") %% 5 else (outer(7 * t, 3 * k, "+") %% 11 + 1) / 12
  model <- list(likelihoods = likelihoods, transition = (outer(k, 2 * (0:(K * M - 1)), "+") %% 5 + 1) / 6)
  if (classes) {
    model$initial <- (outer(k, 0:(M - 1), "+") + 1) / 5
    model$classes <- t %% M + 1
  } else {
    model$initial <- (k + 1) / 6
  }
  if (restarts > 0) model$restarts <- as.integer(t %% restarts == 3)
  model
}

bit_pattern <- function(x) paste(rev(as.character(writeBin(x, raw(), endian = "little"))), collapse = "")

host_bits <- list(  # T, K, M, classes, restarts every so many steps (0: none), log, the bits of the log-likelihood
  homogeneous = list(200, 3, 1, FALSE, 0, FALSE, "c054458f6f394e05"),
  annotated = list(150, 2, 3, TRUE, 0, FALSE, "c0619203b01b242d"),
  restarting = list(120, 4, 2, TRUE, 7, FALSE, "c0007329925fcff5"),
  "restarts alone" = list(80, 2, 1, FALSE, 5, FALSE, "c053b77a71961868"),
  "log-likelihoods" = list(100, 3, 1, FALSE, 0, TRUE, "c0f38eab2d4e84c4"))

test_that("the log-likelihood has the bits that the Python package reports", {
  for (name in names(host_bits)) {
    case <- host_bits[[name]]
    model <- do.call(host_model, case[1:6])
    for (decode in list(orvanel_smooth, orvanel_filter)) {
      result <- do.call(decode, c(model, list(log = case[[6]])))
      expect_identical(bit_pattern(result$log_likelihood), case[[7]], label = name)
    }
  }
})
