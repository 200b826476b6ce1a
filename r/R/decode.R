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
    in_sequence(n, length(models), finish(models[[n]], sequence_of(pass, n), TRUE, on_zero, log,
                                          rownames = dimnames(sequences[[n]])))
  })
}

decode <- function(likelihoods, initial, transition, classes, restarts, on_zero, check, log, smooth) {
  on_zero <- check_on_zero(on_zero)
  log <- check_flag(log, "log")
  model <- prepare_model(likelihoods, initial, transition, classes, restarts, log)
  if (check_flag(check, "check")) check_model(model)
  finish(model, sequence_of(run_smooth(list(model), 1L, log), 1L), smooth, on_zero, log, dimnames(likelihoods))
}

# The result of one sequence from its share of the library's call: its matrices, checked
# unless on_zero is "nan".
finish <- function(model, pass, smooth, on_zero, log, rownames) {
  as_steps <- function(x) matrix(x, model$T, model$K, dimnames = rownames)
  result <- list(filtered = as_steps(pass$filtered), predicted = as_steps(pass$predicted))
  if (smooth) result$smoothed <- as_steps(pass$smoothed)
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

# The step and state of the first non-finite cell of x, in step order.
first_non_finite <- function(x) {
  cell <- which(!is.finite(t(x)))[1L] - 1L
  if (is.na(cell)) NULL else c(step = cell %/% ncol(x) + 1L, state = cell %% ncol(x) + 1L)
}

variant_codes <- c(homogeneous = 0L, annotated = 1L, restarting = 2L)

# The arguments of a flat entry point that describe the model and the sequences: the
# sequences' arrays end to end.
flat_model <- function(models) {
  first <- models[[1L]]
  list(variant_codes[[first$variant]], first$K, first$M, as.double(first$initial), as.double(first$transition),
       length(models), vapply(models, function(m) as.integer(m$T), integer(1)))
}
flat_steps <- function(models, name) as.integer(unlist(lapply(models, `[[`, name), use.names = FALSE))
flat_matrices <- function(models, name) as.double(unlist(lapply(models, `[[`, name), use.names = FALSE))

# Calls an entry point of the second library through .C; its status is the last argument.
call_entry <- function(name, ...) {
  result <- .C(entry(name), ..., status = integer(3), NAOK = TRUE)
  status <- result$status
  if (status[[1L]] == -6L)
    fail("the orvanel_ext library could not allocate the working memory of ", name, class = "orvanel_refused")
  if (status[[1L]] != 0L)
    fail("the orvanel_ext library refused the call of ", name, " (status code ", status[[1L]],
         if (status[[2L]] >= 0L) paste0(", sequence ", status[[2L]] + 1L),
         if (status[[3L]] >= 0L) paste0(", row ", status[[3L]] + 1L),
         ") although the package checked its arguments: please report it", class = "orvanel_refused")
  result
}

# F, G and Tau of every model, end to end, with each sequence's log-likelihood.
run_smooth <- function(models, threads, log) {
  total <- sum(vapply(models, function(m) as.double(m$T) * m$K, numeric(1)))
  pass <- do.call(call_entry, c(list("orvanel_R_smooth_many"), flat_model(models),
                                list(flat_matrices(models, "emission"), flat_steps(models, "classes"),
                                     flat_steps(models, "restarts"), 1L, as.integer(threads), as.integer(log),
                                     filtered = double(total), predicted = double(total), smoothed = double(total),
                                     log_likelihood = double(length(models)), first_zero = integer(length(models)))))
  pass$ends <- cumsum(vapply(models, function(m) as.double(m$T) * m$K, numeric(1)))
  pass
}

# Sequence n's share of a call of run_smooth.
sequence_of <- function(pass, n) {
  cells <- seq.int(if (n == 1L) 1 else pass$ends[[n - 1L]] + 1, length.out = pass$ends[[n]] -
                     (if (n == 1L) 0 else pass$ends[[n - 1L]]))
  list(filtered = pass$filtered[cells], predicted = pass$predicted[cells], smoothed = pass$smoothed[cells],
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
