# Decoding: one call of the second library's smoother for one sequence or many, then the
# checks of the results. The log-likelihood is the library's own, summed in C.

orvanel_filter <- function(likelihoods, initial, transition, classes = NULL, restarts = NULL,
                           on_zero = c("error", "nan"), check = FALSE, log = FALSE) {
  decode(likelihoods, initial, transition, classes, restarts, on_zero, check, log, smooth = FALSE)
}

orvanel_smooth <- function(likelihoods, initial, transition, classes = NULL, restarts = NULL,
                           on_zero = c("error", "nan"), check = FALSE, log = FALSE) {
  decode(likelihoods, initial, transition, classes, restarts, on_zero, check, log, smooth = TRUE)
}

orvanel_smooth_many <- function(sequences, initial, transition, classes = NULL, restarts = NULL, threads = 0,
                                on_zero = c("error", "nan"), check = FALSE, log = FALSE) {
  on_zero <- check_on_zero(on_zero)
  log <- check_flag(log, "log")
  threads <- check_threads(threads)
  models <- prepare_models(sequences, initial, transition, classes, restarts, log, check_flag(check, "check"))
  if (!length(models)) return(list())
  pass <- run_smooth(models, threads, log)
  lapply(seq_along(models), function(n) {
    in_sequence(n, length(models), finish(models[[n]], sequence_of(pass, n), TRUE, on_zero, log))
  })
}

decode <- function(likelihoods, initial, transition, classes, restarts, on_zero, check, log, smooth) {
  on_zero <- check_on_zero(on_zero)
  log <- check_flag(log, "log")
  model <- prepare_model(likelihoods, initial, transition, classes, restarts, log)
  if (check_flag(check, "check")) check_model(model)
  finish(model, sequence_of(run_smooth(list(model), 1L, log), 1L), smooth, on_zero, log)
}

# The result of one sequence from its share of the library's call: its matrices (with the
# dimnames of its likelihoods), checked unless on_zero is "nan".
finish <- function(model, pass, smooth, on_zero, log) {
  result <- pass[c("filtered", "predicted", if (smooth) "smoothed")]
  if (on_zero == "error") {
    if (!is.finite(pass$log_likelihood)) {
      diagnosed <- if (log) exponentiated(model) else model
      check_normalisers(diagnosed, result$predicted, step_normalisers(diagnosed, result$predicted))
    }
    check_finite(result)
  }
  result$log_likelihood <- pass$log_likelihood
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
                  "likelihood is %s), so the library gives NaN from that row on; pass their logs with",
                  "log = TRUE, or rescale likelihoods (?orvanel_smooth says how)"), row, format(max(likelihood)))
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

# The step and state of the first non-finite cell of x, in step order. A finite sum (no
# copy of x) clears it at once; one that overflows is looked at cell by cell.
first_non_finite <- function(x) {
  if (is.finite(sum(x))) return(NULL)
  cell <- which(!is.finite(t(x)))[1L] - 1L
  if (is.na(cell)) NULL else c(step = cell %/% ncol(x) + 1L, state = cell %% ncol(x) + 1L)
}

variant_codes <- c(homogeneous = 0L, annotated = 1L, restarting = 2L)

# The model that every sequence of a call shares, as the package's routines take it.
native_model <- function(models) {
  first <- models[[1L]]
  list(variant_codes[[first$variant]], as.integer(first$K), as.integer(first$M), as.double(first$initial),
       as.double(first$transition))
}
# Each model's classes or restarts: NULL for a variant that reads none.
per_model <- function(models, name) {
  if (is.null(models[[1L]][[name]])) NULL else lapply(models, `[[`, name)
}

# Calls the package's routine for the library's function `name` (src/native.c) with its
# address and the arguments; the list it returns, once its status says success.
call_entry <- function(routine, name, ...) {
  result <- .Call(routine, entry(name), ...)
  status <- result$status
  if (status[[1L]] == -6L)
    fail("the orvanel_ext library could not allocate the working memory of ", routine$name, class = "orvanel_refused")
  if (status[[1L]] != 0L)
    fail("the orvanel_ext library refused the call of ", routine$name, " (status code ", status[[1L]],
         if (status[[2L]] >= 0L) paste0(", sequence ", status[[2L]] + 1L),
         if (status[[3L]] >= 0L) paste0(", row ", status[[3L]] + 1L),
         ") although the package checked its arguments: please report it", class = "orvanel_refused")
  result
}

# F, G and Tau of every model (lists of T x K matrices) with each one's log-likelihood.
run_smooth <- function(models, threads, log) {
  call_entry(C_orvanel_R_smooth_many, "orvanel_smooth_many", native_model(models), lapply(models, `[[`, "emission"),
             per_model(models, "classes"), per_model(models, "restarts"), as.integer(threads), as.integer(log))
}

# Sequence n's share of a call of run_smooth.
sequence_of <- function(pass, n) {
  list(filtered = pass$filtered[[n]], predicted = pass$predicted[[n]], smoothed = pass$smoothed[[n]],
       log_likelihood = pass$log_likelihood[[n]])
}

# The model with each row of its log-likelihoods shifted by its largest finite entry and
# exponentiated, as the library does with log = TRUE (R's exp: for the diagnosis of a
# zero normaliser only).
exponentiated <- function(model) {
  L <- model$emission
  shift <- apply(ifelse(is.finite(L), L, -Inf), 1L, max)
  shift[!is.finite(shift)] <- 0
  model$emission <- exp(L - shift)
  model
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
