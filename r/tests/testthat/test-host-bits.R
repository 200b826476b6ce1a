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

# A few EM iterations of each family from one start, as bit patterns that the Python
# package's tests hold too: both hosts call the library's E-step and M-step. Data and
# starts are whole numbers over powers of two, exact in both languages; K = 2, T = 48.
host_fit_data <- function(family) {
  t <- 0:47
  switch(family,
    gaussian = cbind((5 * t) %% 9 - 4, (t * t) %% 7 - 3) / 2,
    categorical = (t * t + t) %% 7 %% 3 + 1,
    poisson = (3 * t) %% 7 + 4 * (t %% 5 == 0),
    bernoulli = ifelse(outer(3 * t, 0:2, "+") %% 11 == 0, NA, outer(t, 2 * (0:2), "+") %% 5 < 2) * 1)
}

host_fit_emission <- function(family) {
  switch(family,
    gaussian = orvanel_gaussian(rbind(c(-1, 0.5), c(1, -0.5)), array(c(1, 0.25, 0.25, 1, 2, -0.5, -0.5, 1), c(2, 2, 2)),
                                variance_floor = c(0.0625, 0.0625)),
    categorical = orvanel_categorical(rbind(c(0.5, 0.25, 0.25), c(0.125, 0.375, 0.5))),
    poisson = orvanel_poisson(c(1.5, 5)),
    bernoulli = orvanel_bernoulli(rbind(c(0.25, 0.5, 0.75), c(0.625, 0.375, 0.125))))
}

# The trace, then the parameters in the library's layouts: initial, transition (i -> j at
# i + j*K), the emission's parameters row by row.
host_fit_bits <- list(
  gaussian = c(
    "c0633bad8897b239", "c06081b340d9babf", "c060540023c272de", "c06011f60bc7ddec", "3fefc3a44c18730e",
    "3f7e2dd9f3c6790b", "3fd053da4560bacb", "3fdbdf7bd70c5476", "3fe7d612dd4fa29a", "3fe210421479d5c4",
    "bfef6f75db739b4e", "bfd8182dc8a0965c", "3fe01d9fff4fbd31", "bfe1e4eb65b4fb0c", "3fee418e35584400",
    "3fd13254a79d8190", "3fd13254a79d8190", "3fde076517c5410b", "3ff503d8bcf904de", "bf9bdf9ec190a8c3",
    "bf9bdf9ec190a8c3", "3fe07692247a6884"),
  categorical = c(
    "c049fd8093b3c5ea", "c040aaffacc0ff0b", "c040867bf7cf9f97", "c0407ae3992e0c41", "3fecae9c2c4adb9e",
    "3fba8b1e9da92314", "3fe99b329935836b", "3fe539af13d85325", "3fc993359b29f257", "3fd58ca1d84f59b7",
    "3fe342f22687e7a2", "0000000000000000", "3fd97a1bb2f030be", "3fdb76de933be7ec", "0000000000000000",
    "3fe24490b6620c0b"),
  poisson = c(
    "c05ce47c6cc1248d", "c05b314a9e077b57", "c05aabba7ab6931d", "c05a49ca336b1afc", "3f96ca0f6c6a32b8",
    "3fef49af849cae6a", "3fbf7eeeebe68c25", "3fdacd554736e800", "3fec102222832e7c", "3fe299555c648c00",
    "3ff6fded6284f9f5", "4013bcdcce1cd3c5"),
  bernoulli = c(
    "c05728f10ac72afc", "c055f07f075b3c50", "c0556936ddc1a0ac", "c05451bd98bff14d", "3fc37517e61a733c",
    "3feb22ba06796332", "3fe4129b1ccc9271", "3fddc6abb390473a", "3fd7dac9c666db1d", "3fe11caa2637dc63",
    "3fddc4e16d99798d", "3fc94f90eb96a301", "3fe511761565f34c", "3fd71bd80ba9a6cd", "3fe21f938171381e",
    "3fc1284779a64a64"))

test_that("a fit has the bits that the Python package's fit has", {
  for (family in names(host_fit_bits)) {
    start <- orvanel_model(c(0.5, 0.5), rbind(c(0.75, 0.25), c(0.375, 0.625)), host_fit_emission(family))
    fitted <- orvanel_fit(host_fit_data(family), 2, start = start, max_iter = 3, tol = 0)
    values <- c(fitted$trace, fitted$model$initial, fitted$model$transition,
                orvanel:::native_emission(fitted$model$emission)[[4L]])
    expect_identical(vapply(values, bit_pattern, ""), host_fit_bits[[family]], label = family)
  }
})
