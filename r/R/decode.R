# Decoding: the forward driver, the backward driver on the F it returned, then the step
# normalisers and the log-likelihood from the predicted weights.

orvanel_filter <- function(likelihoods, initial, transition, classes = NULL, restarts = NULL,
                           on_zero = c("error", "nan")) {
  decode(likelihoods, initial, transition, classes, restarts, on_zero)[
    c("filtered", "predicted", "log_likelihood")]
}

orvanel_smooth <- function(likelihoods, initial, transition, classes = NULL, restarts = NULL,
                           on_zero = c("error", "nan")) {
  decode(likelihoods, initial, transition, classes, restarts, on_zero)
}

decode <- function(likelihoods, initial, transition, classes, restarts, on_zero) {
  on_zero <- check_on_zero(on_zero)
  model <- prepare_model(likelihoods, initial, transition, classes, restarts)
  filtered <- forward(model)
  pass <- backward(model, filtered)
  as_steps <- function(x) matrix(x, model$T, model$K, dimnames = dimnames(likelihoods))
  predicted <- as_steps(pass$G)
  normaliser <- step_normalisers(model, predicted)
  bad <- which(!(is.finite(normaliser) & normaliser > 0))[1L]
  if (!is.na(bad) && on_zero == "error") fail_normaliser(bad, normaliser[[bad]])
  list(filtered = as_steps(filtered), predicted = predicted, smoothed = as_steps(pass$Tau),
       log_likelihood = sum_in_order(log(normaliser)))
}

fail_normaliser <- function(row, value) {
  problem <- if (isTRUE(value == 0))
    sprintf("no state can explain row %d (its normaliser is 0), so the library gives NaN from that row on", row)
  else
    sprintf(paste("the normaliser of row %d is %s (the weights overflow), so the library's values from",
                  "that row on are not probabilities; scale likelihoods, initial or transition down"),
            row, format(value))
  fail("likelihoods: ", problem, "; on_zero = \"nan\" returns those values",
       class = "orvanel_zero_normaliser", data = list(step = row))
}

# NA marks what a driver has not written: a driver that refuses a call writes no array,
# and no NaN the library computes (0/0) has the bit pattern of R's NA.
unwritten <- function(n) rep(NA_real_, n)

run_driver <- function(name, ..., output) {
  result <- .C(driver(name), ..., NAOK = TRUE)
  first <- result[[output]][[1L]]
  if (is.na(first) && !is.nan(first))
    fail("the library refused the call of ", name, " (it refuses sizes it cannot hold and ",
         "failed allocations)", class = "orvanel_refused")
  result
}

forward <- function(m) {
  F <- unwritten(m$T * m$K)
  switch(m$variant,
    homogeneous = run_driver("Forward", m$emission, m$initial, m$transition, m$T, m$K,
                             F = F, output = "F"),
    annotated = run_driver("Forward_Annot", m$emission, m$initial, m$transition, m$classes,
                           m$T, m$K, m$M, F = F, output = "F"),
    restarting = run_driver("Forward_Annot_restart0", m$emission, m$initial, m$transition,
                            m$classes, m$restarts, m$T, m$K, m$M, F = F, output = "F"))$F
}

backward <- function(m, F) {
  Tau <- unwritten(m$T * m$K)
  G <- double(m$T * m$K)  # with T = 1 the driver leaves G as passed: no step is predicted
  switch(m$variant,
    homogeneous = run_driver("Backward", F, m$transition, m$T, m$K, Tau = Tau, G = G,
                             output = "Tau"),
    annotated = run_driver("Backward_Annot", F, m$transition, m$classes, m$T, m$K, m$M,
                           Tau = Tau, G = G, output = "Tau"),
    restarting = run_driver("Backward_Annot_restart0", m$initial, F, m$transition, m$classes,
                            m$restarts, m$T, m$K, m$M, Tau = Tau, G = G, output = "Tau"))[
    c("Tau", "G")]
}

# c_t = sum over k of P_t(k) * E[t][k] from +0.0 in ascending k, P_0 being the weight of each
# state at step 0 and P_t, t >= 1, the predicted weights. One vector operation per state
# rounds every product and every sum on its own.
step_normalisers <- function(m, predicted) {
  weights <- predicted
  weights[1L, ] <- m$start
  normaliser <- numeric(m$T)
  for (k in seq_len(m$K)) normaliser <- normaliser + weights[, k] * m$emission[, k]
  normaliser
}

# From +0.0 in ascending order, each addition rounded on its own (sum() accumulates in
# extended precision).
sum_in_order <- function(x) {
  total <- 0
  for (value in x) total <- total + value
  total
}
