# Decoding: the forward driver, the backward driver on the F it returned, then the step
# normalisers, the checks of the results and the log-likelihood.

orvanel_filter <- function(likelihoods, initial, transition, classes = NULL, restarts = NULL,
                           on_zero = c("error", "nan"), check = FALSE) {
  decode(likelihoods, initial, transition, classes, restarts, on_zero, check, smooth = FALSE)
}

orvanel_smooth <- function(likelihoods, initial, transition, classes = NULL, restarts = NULL,
                           on_zero = c("error", "nan"), check = FALSE) {
  decode(likelihoods, initial, transition, classes, restarts, on_zero, check, smooth = TRUE)
}

decode <- function(likelihoods, initial, transition, classes, restarts, on_zero, check, smooth) {
  on_zero <- check_on_zero(on_zero)
  model <- prepare_model(likelihoods, initial, transition, classes, restarts)
  if (check_flag(check, "check")) check_model(model)
  filtered <- forward(model)
  pass <- backward(model, filtered)
  as_steps <- function(x) matrix(x, model$T, model$K, dimnames = dimnames(likelihoods))
  result <- list(filtered = as_steps(filtered), predicted = as_steps(pass$G))
  if (smooth) result$smoothed <- as_steps(pass$Tau)
  normaliser <- step_normalisers(model, result$predicted)
  if (on_zero == "error") {
    check_normalisers(model, result$predicted, normaliser)
    check_finite(result)
  }
  result$log_likelihood <- log_likelihood(normaliser)
  structure(c(result, list(variant = model$variant, dims = c(steps = model$T, states = model$K,
                                                             classes = model$M))),
            class = "orvanel_posteriors")
}

# The first row whose normaliser is not a positive finite number stops the call, with
# its likely cause.
check_normalisers <- function(model, predicted, normaliser) {
  row <- which(!(is.finite(normaliser) & normaliser > 0))[1L]
  if (is.na(row)) return()
  value <- normaliser[[row]]
  weight <- if (row == 1L) model$start else predicted[row, ]
  likelihood <- model$emission[row, ]
  problem <- if (isTRUE(value == 0) && any(weight > 0 & likelihood > 0))
    sprintf(paste("every product of a state's weight and likelihood in row %d underflows to 0 (its largest",
                  "likelihood is %s), so the library gives NaN from that row on; rescale likelihoods",
                  "(?orvanel_smooth says how)"), row, format(max(likelihood)))
  else if (isTRUE(value == 0))
    sprintf("no state can explain row %d (its normaliser is 0), so the library gives NaN from that row on", row)
  else
    sprintf(paste("the normaliser of row %d is %s (the weights overflow), so the library's values from",
                  "that row on are not probabilities; scale likelihoods, initial or transition down"),
            row, format(value))
  fail("likelihoods: ", problem, "; on_zero = \"nan\" returns those values",
       class = "orvanel_zero_normaliser", data = list(step = row))
}

# Finite arguments can still give non-finite results at the edge of the double range: a
# subnormal predicted weight makes its quotient overflow, for instance. The first such
# cell, step by step, stops the call.
check_finite <- function(result) {
  outputs <- result[intersect(c("filtered", "predicted", "smoothed"), names(result))]
  found <- Filter(Negate(is.null), lapply(outputs, first_non_finite))
  if (!length(found)) return()
  name <- names(found)[[which.min(vapply(found, `[[`, numeric(1), "step"))]]
  cell <- found[[name]]
  tiny <- min(result$predicted[which(result$predicted > 0)], 1)
  fail(name, "[", cell[["step"]], ", ", cell[["state"]], "] is ",
       format(result[[name]][cell[["step"]], cell[["state"]]]), " although every argument is finite: ",
       "a likelihood or weight at the edge of the double range",
       if (tiny < .Machine$double.xmin) paste0(" (here a predicted weight of ", format(tiny), ")"),
       " makes a product or quotient overflow; rescale likelihoods, initial or transition ",
       "(?orvanel_smooth says how), or pass on_zero = \"nan\" to get the values as they are",
       class = "orvanel_not_finite", data = c(list(output = name), as.list(cell)))
}

# The step and state of the first non-finite cell of x, in step order.
first_non_finite <- function(x) {
  cell <- which(!is.finite(t(x)))[1L] - 1L
  if (is.na(cell)) NULL else c(step = cell %/% ncol(x) + 1L, state = cell %% ncol(x) + 1L)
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

# The log-likelihood, sum over t of log c_t, from +0.0 in ascending t with each addition
# rounded on its own (sum() accumulates in extended precision).
log_likelihood <- function(normaliser) {
  total <- 0
  for (value in log(normaliser)) total <- total + value
  total
}
