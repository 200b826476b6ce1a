# The model object: a chain (initial, transition) and an emission, with simulation and
# decoding. The weight of a path is the product of the library's weights (?orvanel_smooth):
# initial[s_1, a_1] times, from each step to the next, transition[s_t, s_t+1, a_t+1], or,
# across a restart after step t, initial[s_t, a_t+1] (the earlier state's entry, the same
# for every later state). simulate() draws paths with exactly these weights, normalised
# over all paths, so that what it simulates is what decoding and fitting describe.

orvanel_model <- function(initial, transition, emission) {
  if (!inherits(emission, "orvanel_emission"))
    fail("emission must be an orvanel_emission (orvanel_gaussian() and the like); got ", describe(emission))
  K <- emission$n_states
  if (!is.numeric(K) || length(K) != 1L || !is.finite(K) || K < 1 || K != round(K))
    fail("emission$n_states must be one whole number >= 1; got ", describe(K))
  K <- as.integer(K)
  if (!is.numeric(initial) || !(identical(length(initial), K) && is_vector(initial) ||
                                length(dim(initial)) == 2L && nrow(initial) == K && ncol(initial) >= 1L))
    fail("initial must be a vector of K = ", K, " probabilities or a K x M matrix; got ", describe(initial))
  M <- if (is_vector(initial)) 1L else ncol(initial)
  shape <- dim(transition)
  if (!is.numeric(transition) || !(identical(as.numeric(shape), as.numeric(c(K, K, M))) ||
                                   M == 1L && identical(as.numeric(shape), as.numeric(c(K, K)))))
    fail("transition must be a ", K, " x ", K, " x ", M, " array", if (M == 1L) sprintf(" or a %d x %d matrix", K, K),
         " (K = ", K, " states, M = ", M, " classes); got ", describe(transition))
  initial <- check_probabilities(initial, "initial")
  transition <- check_probabilities(transition, "transition")
  bad <- which(abs(colSums(matrix(initial, K)) - 1) > 1e-9)[1L]
  if (!is.na(bad)) fail("initial", if (M > 1L) sprintf("[, %d]", bad), " does not sum to 1")
  check_rows_sum_to_one(matrix(aperm(array(transition, c(K, K, M)), c(1L, 3L, 2L)), K * M), "transition (rows)")
  structure(list(initial = initial, transition = transition, emission = emission, n_states = K, n_classes = M),
            class = "orvanel_model")
}

# The chain as one layout: a column of initial and a K x K matrix per class.
initial_columns <- function(model) matrix(model$initial, model$n_states)
transition_stack <- function(model) array(model$transition, c(model$n_states, model$n_states, model$n_classes))

with_parameters <- function(model, initial, transition, emission) {
  orvanel_model(if (is_vector(model$initial)) as.vector(initial) else initial,
                if (length(dim(model$transition)) == 2L) matrix(transition, model$n_states) else transition, emission)
}

model_classes <- function(model, classes, T) {
  if (is.null(classes)) {
    if (model$n_classes > 1L) fail("classes: this model has M = ", model$n_classes, " classes; give one per step")
    return(NULL)
  }
  check_classes(classes, T, model$n_classes, "step of observations")
}

# The arguments of the decoding functions for one sequence.
chain_arguments <- function(model, annotated) {
  if (!annotated)
    return(list(initial = initial_columns(model)[, 1L], transition = matrix(transition_stack(model)[, , 1L], model$n_states)))
  list(initial = initial_columns(model), transition = transition_stack(model))
}

print.orvanel_model <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("orvanel model: ", x$n_states, " states, ", x$n_classes, " class", if (x$n_classes > 1L) "es", "\ninitial:\n",
      sep = "")
  print(x$initial, digits = digits)
  cat("transition:\n")
  print(x$transition, digits = digits)
  print(x$emission, ...)
  invisible(x)
}

# A path of T states drawn with probability proportional to its weight: backward messages
# beta_t (the total weight of the continuations from each state, scaled per step) turn the
# weights into a chain that is sampled forward.
simulate_states <- function(model, steps, classes, restarts) {
  K <- model$n_states
  a <- model_classes(model, classes, steps)
  if (is.null(a)) a <- rep(1L, steps)
  r <- if (is.null(restarts)) logical(steps) else check_restarts(restarts, steps, "step") != 0L
  initial <- initial_columns(model)
  transition <- transition_stack(model)
  beta <- matrix(1, steps, K)
  for (t in rev(seq_len(steps - 1L))) {
    following <- if (r[[t]]) initial[, a[[t + 1L]]] * sum(beta[t + 1L, ])
                 else as.vector(transition[, , a[[t + 1L]]] %*% beta[t + 1L, ])
    if (!(sum(following) > 0))
      fail("no state path of positive weight continues from step ", t,
           " (the structural zeros of initial and transition exclude every path)")
    beta[t, ] <- following / sum(following)
  }
  states <- integer(steps)
  weights <- initial[, a[[1L]]] * beta[1L, ]
  for (t in seq_len(steps)) {
    states[[t]] <- sample.int(K, 1L, prob = weights)
    if (t < steps) weights <- (if (r[[t]]) rep(1, K) else transition[states[[t]], , a[[t + 1L]]]) * beta[t + 1L, ]
  }
  states
}

simulate.orvanel_model <- function(object, nsim = 1, seed = NULL, steps, classes = NULL, restarts = NULL, ...) {
  # At most as many steps as the library decodes in one sequence (T x K within its counts).
  limit <- .Machine$integer.max %/% object$n_states
  if (missing(steps)) fail("steps must be given: the number of steps to simulate, a whole number in 1..", limit)
  nsim <- check_count(nsim, "nsim", 1, .Machine$integer.max)
  # Several lengths: one sequence of each, with a list of classes and of restarts.
  ragged <- is.numeric(steps) && is_vector(steps) && length(steps) > 1L
  if (ragged && nsim != 1) fail("nsim must be 1 when steps gives several lengths (one sequence of each); got ", nsim)
  lengths <- if (ragged) vapply(seq_along(steps), function(n) in_sequence(n, length(steps),
                                check_count(steps[[n]], "steps", 1, limit)), numeric(1))
             else check_count(steps, "steps", 1, limit)
  all_classes <- per_sequence(classes, "classes", length(lengths), ragged)
  all_restarts <- per_sequence(restarts, "restarts", length(lengths), ragged)
  if (!is.null(check_seed(seed))) set.seed(seed)
  one <- function(n) {
    states <- simulate_states(object, as.integer(lengths[[n]]), all_classes[[n]], all_restarts[[n]])
    list(observations = emission_sample(object$emission, states), states = states)
  }
  if (ragged) lapply(seq_along(lengths), one) else if (nsim == 1) one(1L) else replicate(nsim, one(1L), simplify = FALSE)
}

# One sequence or many: a list of sequences is many, anything else one.
as_sequences <- function(observations) {
  if (is.list(observations) && !is.data.frame(observations)) observations else list(observations)
}

per_sequence <- function(values, name, count, many) {
  if (is.null(values)) return(vector("list", count))
  if (!many) return(list(values))
  if (!is.list(values) || length(values) != count)
    fail(name, " must be a list of one vector per sequence (", count, "); got ", describe(values))
  values
}

decode_sequences <- function(model, observations, classes, restarts, known, decoder) {
  many <- is.list(observations) && !is.data.frame(observations)
  sequences <- as_sequences(observations)
  all_classes <- per_sequence(classes, "classes", length(sequences), many)
  all_restarts <- per_sequence(restarts, "restarts", length(sequences), many)
  checked <- lapply(sequences, function(x) emission_check(model$emission, x))
  all_known <- check_known(known, vapply(checked, NROW, numeric(1)), many, model$n_states)
  results <- lapply(seq_along(sequences), function(n) {
    logs <- with_known_states(emission_log_likelihood(model$emission, checked[[n]]), all_known[[n]])
    a <- model_classes(model, all_classes[[n]], nrow(logs))
    do.call(decoder, c(list(logs), chain_arguments(model, !is.null(a)),
                       list(classes = a, restarts = all_restarts[[n]], log = TRUE)))
  })
  if (many) results else results[[1L]]
}

predict.orvanel_model <- function(object, newdata, classes = NULL, restarts = NULL,
                                  type = c("smoothed", "filtered", "viterbi"), known = NULL, ...) {
  type <- check_choice(type, c("smoothed", "filtered", "viterbi"), "type")
  if (missing(newdata)) fail("newdata must be given: one sequence of observations or a list of them")
  decoder <- switch(type, smoothed = orvanel_smooth, filtered = orvanel_filter, viterbi = orvanel_viterbi)
  decode_sequences(object, newdata, classes, restarts, known, decoder)
}

logLik.orvanel_model <- function(object, observations, classes = NULL, restarts = NULL, known = NULL, ...) {
  if (missing(observations)) fail("observations must be given: one sequence or a list of them")
  results <- decode_sequences(object, observations, classes, restarts, known, orvanel_filter)
  if (inherits(results, "orvanel_posteriors")) results$log_likelihood
  else sum(vapply(results, `[[`, numeric(1), "log_likelihood"))
}
