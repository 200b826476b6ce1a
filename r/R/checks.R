# Argument checks. Every argument is checked before the library is called, and converted
# once to what the drivers take: double storage for weights, int for classes and flags.
# Messages name the argument, what it must be and what was given.

fail <- function(..., class = NULL, data = list()) {
  stop(structure(c(list(message = paste0(...), call = NULL), data),
                 class = c(class, "orvanel_error", "error", "condition")))
}

describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.data.frame(x)) return(sprintf("a %d x %d data frame", nrow(x), ncol(x)))
  if (is.factor(x)) return(sprintf("a factor of length %d", length(x)))
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  type <- switch(typeof(x), double = "numeric", closure = , builtin = "function", typeof(x))
  shape <- dim(x)
  if (length(shape) >= 2L)
    return(sprintf("a %s %s %s", paste(shape, collapse = " x "), type,
                   if (length(shape) == 2L) "matrix" else "array"))
  text <- sprintf("%s %s vector of length %d", if (grepl("^[aeiou]", type)) "an" else "a", type, length(x))
  if (is.atomic(x) && length(x) > 0L) text <- paste0(text, ": ", preview(x))
  text
}

# The first few values of a vector as R would print them one by one.
preview <- function(x, shown = 6L) {
  values <- utils::head(x, shown)
  text <- if (is.character(values)) encodeString(values, quote = "\"")
          else vapply(values, format, character(1), digits = 15)
  paste0(paste(text, collapse = ", "), if (length(x) > shown) ", ...")
}

# "x[3]" for a vector, "x[2, 1]" for a matrix or an array: element i of x.
element <- function(name, x, i) {
  shape <- dim(x)
  index <- if (length(shape) >= 2L) paste(arrayInd(i, shape), collapse = ", ") else i
  paste0(name, "[", index, "]")
}

is_vector <- function(x) length(dim(x)) <= 1L

# Finite and non-negative weights, as doubles (dimensions kept).
check_weights <- function(x, name) {
  bad <- which(!is.finite(x))[1L]
  if (!is.na(bad)) fail(element(name, x, bad), " is ", format(x[[bad]]), ": weights must be finite")
  bad <- which(x < 0)[1L]
  if (!is.na(bad)) fail(element(name, x, bad), " is ", format(x[[bad]], digits = 15),
                        ": weights must be non-negative")
  storage.mode(x) <- "double"
  x
}

# Log-likelihoods (log = TRUE): finite or -Inf, as doubles.
check_logs <- function(x, name) {
  bad <- which(is.na(x) | x == Inf)[1L]
  if (!is.na(bad)) fail(element(name, x, bad), " is ", format(x[[bad]]),
                        ": log-likelihoods (log = TRUE) must be finite or -Inf")
  storage.mode(x) <- "double"
  x
}

check_shape <- function(x, name, accepted, expected) {
  shape <- if (is.null(dim(x))) length(x) else dim(x)
  ok <- is.numeric(x) && any(vapply(accepted, function(a) identical(as.numeric(shape), as.numeric(a)),
                                    logical(1)))
  if (!ok) fail(name, " must be ", expected, "; got ", describe(x))
  check_weights(x, name)
}

# The library counts in 32-bit ints, and .C passes no array longer than that either.
check_sizes <- function(T, K, M) {
  limit <- .Machine$integer.max
  T <- as.double(T); K <- as.double(K); M <- as.double(M)
  if (T * K > limit)
    fail("likelihoods has T x K = ", format(T * K, big.mark = ",", scientific = FALSE), " elements; the library takes at most ",
         format(limit, big.mark = ","))
  if (K * K * M > limit)
    fail("transition has K x K x M = ", format(K * K * M, big.mark = ",", scientific = FALSE),
         " elements; the library takes at most ", format(limit, big.mark = ","))
}

# Whole numbers, one per step: the position and value of the first that is not. `unit`
# says what a step is to the caller.
check_whole <- function(x, name, T, what, unit = "row of likelihoods") {
  if (!(is.numeric(x) || is.logical(x)) || !is_vector(x) || length(x) != T)
    fail(name, " must be a vector of T = ", T, " ", what, " (one per ", unit, "); got ", describe(x))
  bad <- which(!is.finite(x) | x != round(x))[1L]
  if (!is.na(bad)) fail(name, "[", bad, "] is ", format(x[[bad]]), ": ", what, " must be whole numbers")
}

check_class_numbers <- function(classes, T, unit = "row of likelihoods") {
  if (is.logical(classes)) fail("classes must be class numbers 1..M; got ", describe(classes))
  check_whole(classes, "classes", T, "class numbers", unit)
}

check_classes <- function(classes, T, M, unit = "row of likelihoods", counted = "the columns of initial") {
  check_class_numbers(classes, T, unit)
  bad <- which(classes < 1 | classes > M)[1L]
  if (!is.na(bad)) {
    from_zero <- all(classes >= 0 & classes < M)
    fail("classes[", bad, "] is ", format(classes[[bad]]), ": classes must lie in 1..M = 1..", M,
         " (M: ", counted, ")",
         if (from_zero) paste0("; they all lie in 0..", M - 1, ", as if numbered from 0: pass classes + 1"))
  }
  as.integer(classes)
}

# Any non-zero flag is a restart; the drivers see 0 or 1.
check_restarts <- function(restarts, T, unit = "row of likelihoods") {
  check_whole(restarts, "restarts", T, "restart flags", unit)
  as.integer(restarts != 0)
}

# "a", "b" or "c": the choices as a message lists them.
alternatives <- function(choices) {
  if (length(choices) == 1L) return(choices)
  paste(paste(utils::head(choices, -1L), collapse = ", "), "or", utils::tail(choices, 1L))
}

# One of `choices`; the whole vector of choices, as the argument's default, means the first.
check_choice <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[[1L]])
  if (!is.character(x) || length(x) != 1L || !x %in% choices)
    fail(name, " must be ", alternatives(encodeString(choices, quote = "\"")), "; got ", describe(x))
  x
}

check_on_zero <- function(on_zero) check_choice(on_zero, c("error", "nan"), "on_zero")

check_flag <- function(x, name) {
  if (!identical(x, TRUE) && !identical(x, FALSE)) fail(name, " must be TRUE or FALSE; got ", describe(x))
  x
}

# A whole number within low..high (high = Inf: no upper bound).
check_count <- function(x, name, low, high) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) || x < low || x > high)
    fail(name, " must be one whole number ",
         if (is.finite(high)) paste0("in ", format(low), "..", format(high, scientific = FALSE)) else paste(">=", low),
         "; got ", describe(x))
  x
}

check_threads <- function(threads) as.integer(check_count(threads, "threads", 0, 1024))

# NULL, or a whole number that set.seed takes.
check_seed <- function(seed) {
  if (!is.null(seed)) check_count(seed, "seed", -.Machine$integer.max, .Machine$integer.max)
  seed
}

# The rows of likelihoods are steps. When initial and transition count as many states as
# likelihoods has rows, and not as many as it has columns, the matrix is most likely K x T.
check_orientation <- function(likelihoods, initial, transition) {
  states <- NROW(initial)
  if (is.numeric(initial) && states == NROW(transition) &&
      states == nrow(likelihoods) && states != ncol(likelihoods))
    fail("likelihoods must have one row per step and one column per state; got ", describe(likelihoods),
         " while initial and transition have ", states, " states: is it transposed? Pass t(likelihoods)")
}

# The model that the drivers take: its variant, dimensions and converted arrays, and the
# weight of each state at step 0 (for the first normaliser).
prepare_model <- function(likelihoods, initial, transition, classes, restarts, log = FALSE) {
  if (!is.numeric(likelihoods) || length(dim(likelihoods)) != 2L || any(dim(likelihoods) < 1L))
    fail("likelihoods must be a numeric T x K matrix (one row per step, one column per state, ",
         "T >= 1 and K >= 1); got ", describe(likelihoods))
  check_orientation(likelihoods, initial, transition)
  T <- nrow(likelihoods)
  K <- ncol(likelihoods)

  if (is.null(classes) && !is.null(restarts)) {
    # Restarts without classes: the single-class chain, whose one initial column is the
    # vector of K weights.
    initial <- check_shape(initial, "initial", list(K), sprintf(
      "a numeric vector of K = %d weights (K: the columns of likelihoods; no classes given)", K))
    initial <- matrix(initial, ncol = 1L)
    classes <- rep(1L, T)
  }
  if (is.null(classes)) {
    check_sizes(T, K, 1)
    initial <- check_shape(initial, "initial", list(K), sprintf(
      "a numeric vector of K = %d weights (K: the columns of likelihoods; no classes given)", K))
    transition <- check_shape(transition, "transition", list(c(K, K)),
                              sprintf("a numeric %d x %d matrix (K x K)", K, K))
    return(list(variant = "homogeneous", T = T, K = K, M = 1L,
                emission = check_emission(likelihoods, log),
                initial = as.vector(initial), transition = transition, start = as.vector(initial)))
  }

  if (!is.numeric(initial) || length(dim(initial)) != 2L || nrow(initial) != K || ncol(initial) < 1L)
    fail("initial must be a numeric K x M matrix (K = ", K, " rows, one column per class) ",
         "when classes are given; got ", describe(initial))
  M <- ncol(initial)
  check_sizes(T, K, M)
  transition <- check_shape(transition, "transition", list(c(K, K * M), c(K, K, M)), sprintf(
    "a numeric %d x %d block matrix (K x K*M) or a %d x %d x %d array (K x K x M), with K = %d states and M = %d classes",
    K, K * M, K, K, M, K, M))
  classes <- check_classes(classes, T, M)
  initial <- check_weights(initial, "initial")
  list(variant = if (is.null(restarts)) "annotated" else "restarting", T = T, K = K, M = M,
       emission = check_emission(likelihoods, log), initial = initial,
       transition = transition, classes = classes,
       restarts = if (!is.null(restarts)) check_restarts(restarts, T),
       start = initial[, classes[[1L]]])
}

check_emission <- function(likelihoods, log) {
  if (log) check_logs(likelihoods, "likelihoods") else check_weights(likelihoods, "likelihoods")
}

# Evaluates expr; an error of the package's says which of `count` sequences it is about.
in_sequence <- function(n, count, expr) {
  if (count == 1L) return(expr)
  tryCatch(expr, orvanel_error = function(e) {
    e$message <- paste0("sequence ", n, ": ", conditionMessage(e))
    e$sequence <- n
    stop(e)
  })
}

# The checked models of many sequences of one model: sequences a list of likelihood
# matrices, classes and restarts NULL or lists of one vector per sequence.
prepare_models <- function(sequences, initial, transition, classes, restarts, log, check) {
  if (!is.list(sequences) || is.data.frame(sequences))
    fail("sequences must be a list of likelihood matrices, one per sequence; got ", describe(sequences))
  per_sequence <- function(x, name) {
    if (is.null(x)) return(vector("list", length(sequences)))
    if (!is.list(x) || length(x) != length(sequences))
      fail(name, " must be NULL or a list of one vector per sequence (", length(sequences), "); got ", describe(x))
    x
  }
  classes <- per_sequence(classes, "classes")
  restarts <- per_sequence(restarts, "restarts")
  models <- lapply(seq_along(sequences), function(n) in_sequence(n, 2L, {
    if ((is.null(classes[[n]]) != is.null(classes[[1L]])) || (is.null(restarts[[n]]) != is.null(restarts[[1L]])))
      fail("classes and restarts must be given for every sequence or for none, as for sequence 1")
    model <- prepare_model(sequences[[n]], initial, transition, classes[[n]], restarts[[n]], log)
    if (check) check_model(model)
    model
  }))
  # .C passes the sequences end to end, in one vector of at most .Machine$integer.max.
  cells <- sum(vapply(models, function(m) as.double(m$T) * m$K, numeric(1)))
  if (cells > .Machine$integer.max)
    fail("sequences hold ", format(cells, big.mark = ","), " likelihoods together; one call takes at most ",
         format(.Machine$integer.max, big.mark = ","), ": pass them in several calls")
  models
}

caution <- function(...) {
  warning(structure(list(message = paste0(...), call = NULL),
                    class = c("orvanel_check", "warning", "condition")))
}

# check = TRUE: warnings for what the drivers accept but is most likely a mistake. Off by
# default, because weights that are not distributions have their uses (?orvanel_smooth).
check_model <- function(model) {
  if (model$T < model$K)
    caution("likelihoods has fewer rows (steps) than columns (states), T = ", model$T, " and K = ",
            model$K, ": is it transposed?")
  off <- function(sums) abs(sums - 1) > 1e-8

  initial_sums <- colSums(matrix(model$initial, model$K))
  bad <- which(off(initial_sums))
  if (length(bad)) {
    where <- if (model$variant == "homogeneous") "initial" else sprintf("initial[, %d]", bad[[1L]])
    caution(where, " sums to ", format(initial_sums[[bad[[1L]]]], digits = 15), ", not 1 (",
            length(bad), " of ", length(initial_sums), " initial distributions); log_likelihood is then not ",
            "the log-likelihood of the observations")
  }

  transition <- array(model$transition, c(model$K, model$K, model$M))
  row_sums <- apply(transition, c(1L, 3L), sum)
  bad <- which(off(row_sums), arr.ind = TRUE)
  if (nrow(bad)) {
    state <- bad[1L, 1L]
    class <- bad[1L, 2L]
    where <- if (model$variant == "homogeneous") sprintf("transition[%d, ]", state)
             else sprintf("row %d of the transition matrix of class %d", state, class)
    transposed <- !any(off(apply(transition, c(2L, 3L), sum)))
    caution(where, " sums to ", format(row_sums[state, class], digits = 15), ", not 1 (", nrow(bad),
            " of ", length(row_sums), " rows)",
            if (transposed) "; its columns sum to 1: is it transposed? Row i holds the weights of leaving state i",
            "; the results are then in general not the posteriors of a Markov chain, nor log_likelihood its ",
            "log-likelihood")
  }
}
