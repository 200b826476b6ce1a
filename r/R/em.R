# One EM iteration in the library, for the families it knows: orvanel_em_statistics (the
# E-step of every sequence, the log-densities computed as it goes, each statistic an
# exactly rounded sum over the sequences, so that a fit has the same bits for any thread
# count and in every host) and orvanel_em_maximise (the closed forms of the M-step, with
# the rules of the R path below: zeros stay zero, a row or column without counts keeps
# its value, the variance held at its floor, an empty state an error).

fixed_flags <- c(initial = 1L, transition = 2L, emission = 4L)

# The notes of a class's initial column and of a row of transition weights that kept
# their values; `row` counts the rows of every class's matrix, class after class.
initial_kept_note <- function(m)
  sprintf("class %d: no sequence starts in it and no restart leads into it; its initial distribution kept its value", m)
transition_kept_note <- function(row, K)
  sprintf("class %d, state %d: no transition leaves the state in this class; its row of transition weights kept its value",
          (row - 1L) %/% K + 1L, (row - 1L) %% K + 1L)

# A state whose expected occupancy is below the library's threshold has lost every step.
check_occupancy <- function(occupancy, fixed) {
  empty <- which(occupancy < empty_occupancy)
  if (length(empty) && !"emission" %in% fixed)
    fail("state(s) ", paste(empty, collapse = ", "), " are occupied by no step (expected occupancy ",
         paste(format(occupancy[empty]), collapse = ", "), "): their emission cannot be estimated; ",
         "fit fewer states or start elsewhere", class = "orvanel_empty_state")
}

# The E-step and the M-step of a fit from `start` (list(expect, maximise)): the library's
# for its families, else the R path of fit.R (expectations, maximise).
em_steps <- function(start, data, fixed) {
  if (is.null(library_family(start$emission)))
    return(list(expect = function(model) expectations(model, data),
                maximise = function(model, statistics) maximise(model, statistics, data, fixed)))
  everything <- joined(data$observations)
  floor <- if (inherits(start$emission, "orvanel_gaussian")) variance_floor(start$emission, everything)
  observations <- lapply(data$observations, function(x) as.double(native_observations(start$emission, x)))
  restarting <- !is.null(data$restarts)
  classes <- if (data$annotated) data$classes
             else if (restarting) lapply(data$observations, function(x) rep(1L, NROW(x)))
  variant <- if (restarting) variant_codes[["restarting"]] else if (data$annotated) variant_codes[["annotated"]]
             else variant_codes[["homogeneous"]]
  chain <- function(model) list(variant, model$n_states, model$n_classes, as.double(model$initial),
                                as.double(model$transition))
  sizes <- entry("orvanel_emission_sizes")
  expect <- function(model) {
    statistics <- call_entry(C_orvanel_R_em_statistics, "orvanel_em_statistics", sizes, chain(model),
                             native_emission(model$emission, floor), observations, classes, data$restarts, data$known,
                             data$weights, data$threads)
    if (!is.finite(statistics$log_likelihood)) explain_zero_sequence(statistics, data)
    statistics
  }
  maximise <- function(model, statistics) {
    check_occupancy(statistics$occupancy, fixed)
    K <- model$n_states
    result <- call_entry(C_orvanel_R_em_maximise, "orvanel_em_maximise", sizes, chain(model),
                         native_emission(model$emission, floor),
                         statistics[c("transitions", "initial", "occupancy", "emission", "log_likelihood")],
                         sum(fixed_flags[fixed]))
    if (any(result$floored)) variance_floor_warning(which(result$floored), floor, everything)
    emission <- if ("emission" %in% fixed) model$emission else from_native(model$emission, result$parameters, floor)
    notes <- c(initial_kept_note(which(result$initial_kept)), transition_kept_note(which(result$transition_kept), K))
    structure(with_parameters(model, matrix(result$initial, K), array(result$transition, c(K, K, model$n_classes)),
                              emission), notes = notes)
  }
  list(expect = expect, maximise = maximise)
}

# The error of a sequence (of positive weight) whose log-likelihood is not finite: the
# first step that no state explains.
explain_zero_sequence <- function(statistics, data) {
  weighed <- if (is.null(data$weights)) TRUE else data$weights > 0
  n <- which(!is.finite(statistics$sequence_log_likelihood) & weighed)[1L]
  if (is.na(n) || statistics$first_zero[[n]] < 0L)
    fail("the log-likelihood of the observations is ", format(statistics$log_likelihood), ", so the fit cannot go on")
  step <- statistics$first_zero[[n]] + 1L
  count <- length(data$observations)
  in_sequence(n, count, fail(
    "observations: no state can explain step ", step, " (its likelihood times its weight from the step before is 0 in ",
    "every state", if (!is.null(data$known)) ", its known state included", "), so the fit cannot go on",
    class = "orvanel_zero_normaliser", data = list(step = step)))
}
