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
  type <- switch(typeof(x), double = "numeric", closure = , builtin = "function", typeof(x))
  shape <- dim(x)
  if (length(shape) >= 2L)
    return(sprintf("a %s %s %s", paste(shape, collapse = " x "), type,
                   if (length(shape) == 2L) "matrix" else "array"))
  sprintf("a %s vector of length %d", type, length(x))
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
    fail("likelihoods has T x K = ", format(T * K, big.mark = ","), " elements; the library takes at most ",
         format(limit, big.mark = ","))
  if (K * K * M > limit)
    fail("transition has K x K x M = ", format(K * K * M, big.mark = ","),
         " elements; the library takes at most ", format(limit, big.mark = ","))
}

# Whole numbers, one per step: the position and value of the first that is not.
check_whole <- function(x, name, T, what) {
  if (!(is.numeric(x) || is.logical(x)) || !is_vector(x) || length(x) != T)
    fail(name, " must be a vector of T = ", T, " ", what, " (one per row of likelihoods); got ", describe(x))
  bad <- which(!is.finite(x) | x != round(x))[1L]
  if (!is.na(bad)) fail(name, "[", bad, "] is ", format(x[[bad]]), ": ", what, " must be whole numbers")
}

check_classes <- function(classes, T, M) {
  if (is.logical(classes)) fail("classes must be class numbers 1..M; got ", describe(classes))
  check_whole(classes, "classes", T, "class numbers")
  bad <- which(classes < 1 | classes > M)[1L]
  if (!is.na(bad))
    fail("classes[", bad, "] is ", format(classes[[bad]]), ": classes must lie in 1..M = 1..", M,
         " (M: the columns of initial)")
  as.integer(classes)
}

# Any non-zero flag is a restart; the drivers see 0 or 1.
check_restarts <- function(restarts, T) {
  check_whole(restarts, "restarts", T, "restart flags")
  as.integer(restarts != 0)
}

check_on_zero <- function(on_zero) {
  if (identical(on_zero, c("error", "nan"))) return("error")
  if (!identical(on_zero, "error") && !identical(on_zero, "nan"))
    fail("on_zero must be \"error\" or \"nan\"; got ", describe(on_zero))
  on_zero
}

# The model that the drivers take: its variant, dimensions and converted arrays, and the
# weight of each state at step 0 (for the first normaliser).
prepare_model <- function(likelihoods, initial, transition, classes, restarts) {
  if (!is.numeric(likelihoods) || length(dim(likelihoods)) != 2L || any(dim(likelihoods) < 1L))
    fail("likelihoods must be a numeric T x K matrix (one row per step, one column per state, ",
         "T >= 1 and K >= 1); got ", describe(likelihoods))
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
                emission = check_weights(likelihoods, "likelihoods"),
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
       emission = check_weights(likelihoods, "likelihoods"), initial = initial,
       transition = transition, classes = classes,
       restarts = if (!is.null(restarts)) check_restarts(restarts, T),
       start = initial[, classes[[1L]]])
}
