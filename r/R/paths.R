# Most likely paths, expected counts and posterior samples: the second library's entry
# points on checked models. States count from 1 in R.

orvanel_viterbi <- function(likelihoods, initial, transition, classes = NULL, restarts = NULL, log = FALSE,
                            on_zero = c("error", "nan"), check = FALSE) {
  on_zero <- check_on_zero(on_zero)
  log <- check_flag(log, "log")
  model <- prepare_model(likelihoods, initial, transition, classes, restarts, log)
  if (check_flag(check, "check")) check_model(model)
  models <- list(model)
  pass <- call_entry(C_orvanel_R_viterbi, "orvanel_viterbi", native_model(models), list(model$emission),
                     per_model(models, "classes"), per_model(models, "restarts"), 1L, as.integer(log))
  if (on_zero == "error" && pass$first_zero >= 0L) {
    # A row that no state explains stops as it does for the filter; otherwise the path's
    # weight has underflowed, the filter's normalisers being positive.
    decode(likelihoods, initial, transition, classes, restarts, "error", FALSE, log, smooth = FALSE)
    fail("the weight of the most likely path underflows to 0 at row ", pass$first_zero + 1L,
         " although the observations are possible; pass the logs of likelihoods with log = TRUE, or rescale them",
         class = "orvanel_zero_normaliser", data = list(step = pass$first_zero + 1L))
  }
  list(path = pass$path[[1L]] + 1L, log_weight = pass$log_weight)
}

# Sequences as a list of models: one matrix of likelihoods, or a list of them.
as_models <- function(likelihoods, initial, transition, classes, restarts, log, check) {
  if (is.list(likelihoods) && !is.data.frame(likelihoods)) {
    models <- prepare_models(likelihoods, initial, transition, classes, restarts, log, check)
    if (!length(models)) fail("likelihoods must hold at least one sequence; got an empty list")
    return(models)
  }
  model <- prepare_model(likelihoods, initial, transition, classes, restarts, log)
  if (check) check_model(model)
  list(model)
}

orvanel_expected_counts <- function(likelihoods, initial, transition, classes = NULL, restarts = NULL, log = FALSE,
                                    threads = 0, check = FALSE) {
  log <- check_flag(log, "log")
  threads <- check_threads(threads)
  models <- as_models(likelihoods, initial, transition, classes, restarts, log, check_flag(check, "check"))
  pass <- run_smooth(models, threads, log)
  for (n in seq_along(models)) {
    in_sequence(n, length(models), finish(models[[n]], sequence_of(pass, n), TRUE, "error", log))
  }
  K <- models[[1L]]$K
  M <- models[[1L]]$M
  counts <- call_entry(C_orvanel_R_expected_counts, "orvanel_expected_counts", native_model(models),
                       per_model(models, "classes"), per_model(models, "restarts"), pass$filtered, pass$predicted,
                       pass$smoothed, pass$log_likelihood, threads)
  list(transitions = array(counts$transitions, c(K, K, M)), initial = matrix(counts$initial, K, M),
       occupancy = counts$occupancy, log_likelihood = counts$log_likelihood)
}

orvanel_sample_paths <- function(likelihoods, initial, transition, classes = NULL, restarts = NULL, n = 1,
                                 seed = 0, log = FALSE, check = FALSE) {
  samples <- as.integer(check_count(n, "n", 0, .Machine$integer.max))
  seed <- as.double(check_count(seed, "seed", 0, 2^53))
  log <- check_flag(log, "log")
  model <- prepare_model(likelihoods, initial, transition, classes, restarts, log)
  if (check_flag(check, "check")) check_model(model)
  if (as.double(samples) * model$T > .Machine$integer.max)
    fail("n x T = ", format(as.double(samples) * model$T, big.mark = ","), " states exceed the ",
         format(.Machine$integer.max, big.mark = ","), " that R passes to the library")
  models <- list(model)
  pass <- run_smooth(models, 1L, log)
  finish(model, sequence_of(pass, 1L), TRUE, "error", log)
  drawn <- call_entry(C_orvanel_R_sample_paths, "orvanel_sample_paths", native_model(models),
                      per_model(models, "classes"), per_model(models, "restarts"), pass$filtered, samples, seed, 1L)
  matrix(drawn$paths[[1L]] + 1L, samples, model$T, byrow = TRUE)
}
