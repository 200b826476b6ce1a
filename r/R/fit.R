# Fitting by expectation-maximisation. The families that the library knows run each
# iteration there (em.R); for the others (fixed, a user's) the E-step goes through the
# library (expected counts and smoothed posteriors from log-likelihoods) and the M-step
# is here, with the same rules. Each class's transition
# matrix is its expected transition counts normalised row by row (transitions across a
# restart belong to no matrix); each class's initial column its expected initial counts
# normalised: the posterior of the first step of every sequence that starts in the class
# and, because across a restart the initial weight of the later step's class weighs the
# earlier state, the posterior of every step after which the chain restarts into it; the
# emission the maximiser of the posterior-weighted log-likelihood. Zero counts stay zero,
# so the zeros of a start stay zero.

fixable <- c("initial", "transition", "emission")
empty_occupancy <- 1e-8

fit_warning <- function(message) {
  warning(structure(list(message = message, call = NULL), class = c("orvanel_fit_warning", "warning", "condition")))
}

# The E-step: the library's expected counts (transitions K x K x M, initial K x M,
# occupancy K, the log-likelihood), summed over the sequences, and the smoothed
# posteriors of every sequence, from log-likelihoods, many sequences in one call. A
# known state rules the others out at its step. Weighted sequences take a call each,
# whose counts and posteriors are scaled by the weight (0: left out).
expectations <- function(model, data) {
  logs <- lapply(seq_along(data$observations), function(n)
    with_known_states(emission_log_likelihood(model$emission, data$observations[[n]]), data$known[[n]]))
  arguments <- function(selection) {
    c(list(logs[selection]), chain_arguments(model, data$annotated),
      list(classes = if (data$annotated) data$classes[selection], restarts = data$restarts[selection], log = TRUE,
           threads = data$threads))
  }
  if (is.null(data$weights)) {
    counts <- do.call(orvanel_expected_counts, arguments(seq_along(logs)))
    counts$posteriors <- lapply(do.call(orvanel_smooth_many, arguments(seq_along(logs))), `[[`, "smoothed")
    return(counts)
  }
  kept <- which(data$weights > 0)
  parts <- lapply(kept, function(n) {
    counts <- do.call(orvanel_expected_counts, arguments(n))
    counts$posteriors <- do.call(orvanel_smooth_many, arguments(n))[[1L]]$smoothed
    lapply(counts, `*`, data$weights[[n]])
  })
  counts <- lapply(stats::setNames(nm = c("transitions", "initial", "occupancy", "log_likelihood")),
                   function(name) Reduce(`+`, lapply(parts, `[[`, name)))
  counts$posteriors <- lapply(logs, function(x) array(0, dim(x)))
  counts$posteriors[kept] <- lapply(parts, `[[`, "posteriors")
  counts
}

# Rows of counts (the last index of rows, the second of a matrix) normalised; a row without
# counts keeps its previous value, and says so in notes.
normalised_rows <- function(counts, previous, describe_row) {
  totals <- rowSums(counts)
  empty <- which(!(totals > 0))
  result <- counts / totals
  result[empty, ] <- previous[empty, ]
  list(value = result, notes = vapply(empty, describe_row, character(1)))
}

maximise <- function(model, statistics, data, fixed = character()) {
  check_occupancy(statistics$occupancy, fixed)
  K <- model$n_states
  M <- model$n_classes
  initial <- initial_columns(model)
  transition <- transition_stack(model)
  notes <- character()
  if (!"initial" %in% fixed) {
    rows <- normalised_rows(t(statistics$initial), t(initial), initial_kept_note)
    initial <- t(rows$value)
    notes <- c(notes, rows$notes)
  }
  if (!"transition" %in% fixed) {
    # rows of the K x K x M stack as a (K*M) x K matrix: row i + (m-1) K is row i of class m
    as_rows <- function(x) matrix(aperm(x, c(1L, 3L, 2L)), K * M)
    rows <- normalised_rows(as_rows(statistics$transitions), as_rows(transition),
                            function(row) transition_kept_note(row, K))
    transition <- aperm(array(rows$value, c(K, M, K)), c(1L, 3L, 2L))
    notes <- c(notes, rows$notes)
  }
  emission <- model$emission
  if (!"emission" %in% fixed)
    emission <- emission_reestimate(emission, joined(data$observations), do.call(rbind, statistics$posteriors))
  structure(with_parameters(model, initial, transition, emission), notes = notes)
}

joined <- function(observations) {
  if (is.matrix(observations[[1L]])) do.call(rbind, observations) else unlist(observations)
}

n_free_parameters <- function(model, fixed) {
  free <- function(x, margin) sum(pmax(apply(x > 0, margin, sum) - 1, 0))
  (if (!"initial" %in% fixed) free(initial_columns(model), 2L) else 0) +
    (if (!"transition" %in% fixed) free(transition_stack(model), c(1L, 3L)) else 0) +
    (if (!"emission" %in% fixed) emission_n_parameters(model$emission) else 0)
}

# Random initial columns and transition matrices, the transitions leaning to staying put.
random_chain <- function(K, M, single) {
  dirichlet <- function(n) { x <- matrix(stats::rexp(n * K), n); x / rowSums(x) }
  initial <- t(dirichlet(M))
  rows <- dirichlet(K * M) + do.call(rbind, replicate(M, K * diag(K), simplify = FALSE))
  rows <- rows / rowSums(rows)
  transition <- aperm(array(t(rows), c(K, K, M)), c(2L, 1L, 3L))
  if (single) list(initial[, 1L], matrix(transition[, , 1L], K)) else list(initial, transition)
}

# The classes and restarts of every sequence, checked against its length before anything
# is drawn, and M: the start's number of classes, else the largest class number. That is
# at most the number of steps: a class number beyond it names classes without data.
fit_chain <- function(classes, restarts, lengths, many, start, n_states) {
  count <- length(lengths)
  unit <- "step of observations"
  each <- function(values, name, check) {
    if (is.null(values)) return(NULL)
    values <- per_sequence(values, name, count, many)
    lapply(seq_len(count), function(n) in_sequence(n, count, {
      if (is.null(values[[n]])) fail(name, " must be given for every sequence or for none; got NULL")
      check(values[[n]], lengths[[n]])
    }))
  }
  classes <- each(classes, "classes", function(x, T) {
    check_class_numbers(x, T, unit)
    if (is.null(start) && any(x < 1)) {
      bad <- which(x < 1)[1L]
      fail("classes[", bad, "] is ", format(x[[bad]]), ": classes are numbered from 1",
           if (all(x >= 0)) paste0("; these all lie in 0..", max(x), ", as if numbered from 0: pass classes + 1"))
    }
    x
  })
  restarts <- each(restarts, "restarts", function(x, T) check_restarts(x, T, unit))
  M <- if (!is.null(start)) start$n_classes else if (is.null(classes)) 1 else max(vapply(classes, max, numeric(1)))
  if (is.null(classes) && M > 1)
    fail("classes: start has M = ", M, " classes; give the class of every step")
  steps <- sum(lengths)
  if (is.null(start) && M > steps)
    fail("classes: the largest class number is ", format(M, big.mark = ",", scientific = FALSE), ", more than the ",
         steps, " steps of the observations, so that most of the classes 1..M would have no step to be fitted from; ",
         "number the classes 1..M (match(classes, unique(classes)) does), or give start")
  check_sizes(steps, n_states, M)
  if (!is.null(classes))
    classes <- lapply(seq_len(count), function(n) in_sequence(n, count, check_classes(
      classes[[n]], lengths[[n]], M, unit, if (is.null(start)) "the largest class number" else "the classes of start")))
  list(classes = classes, restarts = restarts, M = as.integer(M))
}

orvanel_fit <- function(observations, n_states, emission = "gaussian", classes = NULL, restarts = NULL,
                        start = NULL, seed = NULL, n_init = 1, tol = 1e-8, max_iter = 200, fixed = character(),
                        progress = FALSE, callback = NULL, covariance = c("full", "diag"), weights = NULL,
                        known = NULL, min_iter = 0, threads = 0, init = c("random", "kmeans")) {
  covariance <- check_choice(covariance, c("full", "diag"), "covariance")
  init <- check_choice(init, c("random", "kmeans"), "init")
  if (init == "kmeans" && (!is.null(start) || !identical(emission, "gaussian")))
    fail("init = \"kmeans\" draws the means of a random Gaussian start: pass emission = \"gaussian\" and no start")
  n_states <- as.integer(check_count(n_states, "n_states", 1, .Machine$integer.max))
  n_init <- as.integer(check_count(n_init, "n_init", 1, .Machine$integer.max))
  max_iter <- as.integer(check_count(max_iter, "max_iter", 0, .Machine$integer.max))
  min_iter <- as.integer(check_count(min_iter, "min_iter", 0, max_iter))
  threads <- check_threads(threads)
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0)
    fail("tol must be a tolerance, one finite number >= 0; got ", describe(tol))
  if (!is.null(fixed) && (!is.character(fixed) || anyNA(fixed) || length(setdiff(fixed, fixable))))
    fail("fixed must name some of ", paste(fixable, collapse = ", "), "; got ", describe(fixed))
  if (inherits(emission, "orvanel_emission")) {
    if (!identical(as.double(emission$n_states), as.double(n_states)))
      fail("emission has ", format(emission$n_states), " states, not n_states = ", n_states)
  } else if (!is.character(emission) || length(emission) != 1L || !emission %in% families) {
    fail("emission must be ", alternatives(c(encodeString(families, quote = "\""), "an orvanel_emission")), "; got ",
         describe(emission))
  }
  if (!is.null(start) && (!inherits(start, "orvanel_model") || start$n_states != n_states || n_init != 1L))
    fail("start must be an orvanel_model of n_states = ", n_states, " states (with n_init = 1); got ", describe(start))
  check_flag(progress, "progress")
  if (!is.null(callback) && !is.function(callback))
    fail("callback must be NULL or a function of (iteration, model, log_likelihood); got ", describe(callback))
  if (!is.null(check_seed(seed))) set.seed(seed)

  # The data are checked first, as the start's emission reads them, else as the family
  # does, and everything a start is drawn from is checked before it is drawn.
  many <- is.list(observations) && !is.data.frame(observations)
  sequences <- as_sequences(observations)
  if (!length(sequences)) fail("observations must be one sequence or a list of sequences; got an empty list")
  reader <- if (!is.null(start)) start$emission else emission
  checked <- lapply(seq_along(sequences), function(n) in_sequence(n, length(sequences), {
    if (inherits(reader, "orvanel_emission")) emission_check(reader, sequences[[n]])
    else check_family_sequence(reader, sequences[[n]], sequences[[1L]], n_states)
  }))
  lengths <- vapply(checked, NROW, numeric(1))
  if (!"transition" %in% fixed && all(lengths < 2))
    fail("observations: no sequence has two steps, so there is no transition to fit ",
         "(fixed = \"transition\" fits the rest)")
  random_family <- is.null(start) && !inherits(emission, "orvanel_emission")
  if (random_family) check_random_start(emission, checked, n_states)
  chain <- fit_chain(classes, restarts, lengths, many, start, n_states)
  data <- list(observations = checked, classes = chain$classes, restarts = chain$restarts,
               annotated = !is.null(classes), known = check_known(known, lengths, many, n_states),
               weights = fit_weights(weights, length(lengths)), threads = threads)
  short <- sprintf("sequence %d has 1 step: it informs the initial distribution and the emission only",
                   which(lengths < 2))

  # Each start is drawn when it is run, the next one after the previous fit.
  draw_start <- function() {
    family <- if (random_family) random_emission(emission, checked, n_states, covariance, is_vector(sequences[[1L]]),
                                                 init)
              else emission
    do.call(orvanel_model, c(random_chain(n_states, chain$M, is.null(classes)), list(family)))
  }
  n_starts <- if (is.null(start)) n_init else 1L
  best <- NULL
  for (number in seq_len(n_starts)) {
    result <- tryCatch(run_em(if (is.null(start)) draw_start() else start, data, fixed, tol, min_iter, max_iter,
                              progress, callback),
                       orvanel_empty_state = function(error) {
                         if (n_starts == 1L) stop(error)
                         fit_warning(paste0("start ", number, ": ", conditionMessage(error), "; trying the next start"))
                         NULL
                       })
    if (!is.null(result) && (is.null(best) || utils::tail(result$trace, 1L) > utils::tail(best$trace, 1L)))
      best <- result
  }
  if (is.null(best)) fail("every one of the ", n_starts, " starts lost a state; fit fewer states",
                          class = "orvanel_empty_state")
  for (note in unique(c(short, best$notes))) fit_warning(note)
  if (!is.null(best$floored)) warning(best$floored)
  best$notes <- best$floored <- NULL
  best$n_steps <- sum(lengths)
  best$n_parameters <- n_free_parameters(best$model, fixed)
  structure(best, class = "orvanel_fit")
}

# The known states of every sequence as the library takes them (0-based, -1 where not
# known), or NULL: 1..K or NA for each step, NULL for a sequence without any.
check_known <- function(known, lengths, many, K) {
  if (is.null(known)) return(NULL)
  count <- length(lengths)
  known <- per_sequence(known, "known", count, many)
  lapply(seq_len(count), function(n) in_sequence(n, count, {
    x <- known[[n]]
    if (is.null(x)) return(NULL)
    if (!(is.numeric(x) || is.logical(x)) || !is_vector(x) || length(x) != lengths[[n]])
      fail("known must be a vector of T = ", lengths[[n]], " states (1..K, NA where not known), one per step of ",
           "observations; got ", describe(x))
    bad <- which(!is.na(x) & (!is.finite(x) | x != round(x) | x < 1 | x > K))[1L]
    if (!is.na(bad)) fail("known[", bad, "] is ", format(x[[bad]]), ": known states must lie in 1..K = 1..", K,
                          " (NA where not known)")
    as.integer(ifelse(is.na(x), -1L, x - 1L))
  }))
}

# T x K log-likelihoods with every state but the known one (0-based, -1: none) ruled out.
with_known_states <- function(logs, known) {
  if (is.null(known)) return(logs)
  steps <- which(known >= 0L)
  rows <- logs[steps, , drop = FALSE]
  rows[outer(known[steps] + 1L, seq_len(ncol(logs)), "!=")] <- -Inf
  logs[steps, ] <- rows
  logs
}

# The weight of every sequence in the fit, or NULL (each weighs 1).
fit_weights <- function(weights, count) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights) || !is_vector(weights) || length(weights) != count)
    fail("weights must be a vector of one weight per sequence (", count, "); got ", describe(weights))
  weights <- check_weights(as.vector(weights), "weights")
  if (!any(weights > 0)) fail("weights: every sequence weighs 0, so that nothing is left to fit")
  weights
}

run_em <- function(model, data, fixed, tol, min_iter, max_iter, progress, callback) {
  steps <- em_steps(model, data, fixed)
  trace <- numeric()
  notes <- character()
  converged <- FALSE
  floored <- NULL
  bar <- if (progress) utils::txtProgressBar(max = max(max_iter, 1L), style = 3, file = stderr())
  on.exit(if (!is.null(bar)) close(bar))
  for (iteration in 0:max_iter) {
    statistics <- steps$expect(model)
    trace <- c(trace, statistics$log_likelihood)
    if (!is.null(callback)) callback(iteration, model, statistics$log_likelihood)
    if (!is.null(bar)) utils::setTxtProgressBar(bar, iteration)
    if (iteration > 0L && iteration >= min_iter && trace[[iteration + 1L]] - trace[[iteration]] < tol * abs(trace[[iteration]])) {
      converged <- TRUE
      break
    }
    if (iteration == max_iter) break
    # a collapsing variance is said once per fit, not once per iteration
    model <- withCallingHandlers(steps$maximise(model, statistics), orvanel_variance_floor = function(w) {
      floored <<- w
      invokeRestart("muffleWarning")
    })
    notes <- c(notes, attr(model, "notes"))
    attr(model, "notes") <- NULL
  }
  list(model = model, trace = trace, converged = converged, notes = notes, floored = floored)
}

logLik.orvanel_fit <- function(object, ...) {
  structure(utils::tail(object$trace, 1L), df = object$n_parameters, nobs = object$n_steps, class = "logLik")
}

predict.orvanel_fit <- function(object, newdata, ...) stats::predict(object$model, newdata, ...)

simulate.orvanel_fit <- function(object, nsim = 1, seed = NULL, ...) stats::simulate(object$model, nsim, seed, ...)

print.orvanel_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("orvanel fit: ", length(x$trace) - 1L, " iterations, ", if (x$converged) "converged" else "not converged",
      ", log-likelihood ", format(utils::tail(x$trace, 1L), digits = digits), ", AIC ",
      format(stats::AIC(x), digits = digits), ", BIC ", format(stats::BIC(x), digits = digits), "\n", sep = "")
  print(x$model, digits = digits, ...)
  invisible(x)
}
