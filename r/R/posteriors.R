# The result of orvanel_smooth and orvanel_filter: a list of the matrices and the
# log-likelihood, with the variant and dimensions of the model, and its print and
# summary methods.

variant_names <- c(homogeneous = "homogeneous chain", annotated = "annotated chain",
                   restarting = "annotated chain with restarts")

headline <- function(x) {
  dims <- x$dims
  sprintf("orvanel: %s, %d steps, %d states%s", variant_names[[x$variant]], dims[["steps"]],
          dims[["states"]], if (x$variant == "homogeneous") "" else sprintf(", %d classes", dims[["classes"]]))
}

# The probabilities a result is shown and summarised by: smoothed where computed, else filtered.
posterior_name <- function(x) if (is.null(x$smoothed)) "filtered" else "smoothed"

print.orvanel_posteriors <- function(x, digits = max(3L, getOption("digits") - 3L), steps = 6L, ...) {
  name <- posterior_name(x)
  posterior <- x[[name]]
  shown <- min(check_count(steps, "steps", 0, Inf), nrow(posterior))
  cat(headline(x), "\nlog-likelihood: ", format(x$log_likelihood, digits = digits), "\n", name,
      " probabilities", if (shown < nrow(posterior)) sprintf(" of the first %d steps", shown), ":\n", sep = "")
  print(utils::head(posterior, shown), digits = digits, ...)
  invisible(x)
}

summary.orvanel_posteriors <- function(object, ...) {
  name <- posterior_name(object)
  posterior <- object[[name]]
  states <- colnames(posterior)
  if (is.null(states)) states <- paste("state", seq_len(ncol(posterior)))
  structure(list(headline = headline(object), log_likelihood = object$log_likelihood, posterior = name,
                 states = data.frame(mean = colMeans(posterior),
                                     most_probable = tabulate(max.col(posterior, "first"), ncol(posterior)),
                                     row.names = states)),
            class = "summary.orvanel_posteriors")
}

print.summary.orvanel_posteriors <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(x$headline, "\nlog-likelihood: ", format(x$log_likelihood, digits = digits), "\nby state: the mean ",
      x$posterior, " probability and the number of steps where the state is the most probable\n", sep = "")
  print(x$states, digits = digits, ...)
  invisible(x)
}
