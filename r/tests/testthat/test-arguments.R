# Hostile arguments of the fitting and modelling functions: each row a call and the
# fragments of the package's message (class orvanel_error) that must name the argument
# and the value, before anything is drawn or allocated.

x <- c(0.1, 1.9, 2.5, -0.3, 0, 7)
counts <- orvanel_model(c(0.5, 0.5), rbind(c(0.9, 0.1), c(0.2, 0.8)), orvanel_poisson(c(1, 4)))
annotated <- orvanel_model(cbind(c(0.5, 0.5), c(0.1, 0.9)), array(c(diag(2), matrix(0.5, 2, 2)), c(2, 2, 2)),
                           orvanel_poisson(c(1, 4)))
nameless <- structure(list(n_states = 2), class = c("my_family", "orvanel_emission"))

cases <- list(
  list(quote(orvanel_fit(x, 2, tol = NaN)), "tol must be a tolerance, one finite number >= 0; got a numeric vector of length 1: NaN"),
  list(quote(orvanel_fit(x, 2, tol = Inf)), "tol must be a tolerance", "Inf"),
  list(quote(orvanel_fit(x, 2, emission = 2)), "emission must be \"categorical\", \"poisson\", \"gaussian\", \"bernoulli\", \"fixed\" or an orvanel_emission; got a numeric vector of length 1: 2"),
  list(quote(orvanel_fit(x, 2, init = "x")), "init must be \"random\" or \"kmeans\""),
  list(quote(orvanel_fit(x, 2, weights = NA_real_)), "weights[1] is NA: weights must be finite"),
  list(quote(orvanel_fit(x, 2, known = 1:2)), "known must be a vector of T = 6 states (1..K, NA where not known)", "length 2"),
  list(quote(orvanel_fit(x, 2, known = c(1, NA, 0, 1, 1, 2))), "known[3] is 0: known states must lie in 1..K = 1..2"),
  list(quote(orvanel_fit(x, 2, threads = -1)), "threads must be one whole number in 0..1024"),
  list(quote(orvanel_fit(x, 2, emission = c("gaussian", "poisson"))), "emission must be", "a character vector of length 2"),
  list(quote(orvanel_fit(x, 2, emission = NULL)), "emission must be", "got NULL"),
  list(quote(orvanel_fit(c(1, 2, 3, 1), 3, emission = orvanel_poisson(c(1, 2)))), "emission has 2 states, not n_states = 3"),
  list(quote(orvanel_fit(x, 2, fixed = list("initial"))), "fixed must name some of initial, transition, emission; got a list of length 1"),
  list(quote(orvanel_fit(x, 2, callback = 1)), "callback must be NULL or a function of (iteration, model, log_likelihood); got a numeric vector of length 1: 1"),
  list(quote(orvanel_fit(x, 2, covariance = "x")), "covariance must be \"full\" or \"diag\"; got a character vector of length 1: \"x\""),
  list(quote(orvanel_fit(x, 2, covariance = NA)), "covariance must be \"full\" or \"diag\"; got a logical vector of length 1: NA"),
  list(quote(orvanel_fit(x, 2, seed = "a")), "seed must be one whole number in -2147483647..2147483647; got a character vector of length 1: \"a\""),
  list(quote(orvanel_fit(x, 2, seed = NA)), "seed must be one whole number", "NA"),
  list(quote(orvanel_fit(x, 2, seed = 1e20)), "seed must be one whole number", "1e+20"),

  list(quote(orvanel_fit(x, 2, classes = c(NA, 1, 1, 1, 1, 1))), "classes[1] is NA: class numbers must be whole numbers"),
  list(quote(orvanel_fit(x, 2, classes = rep(0, 6))), "classes[1] is 0: classes are numbered from 1; these all lie in 0..0, as if numbered from 0: pass classes + 1"),
  list(quote(orvanel_fit(x, 2, classes = c(0, 1, 2, 0, 1, 2))), "classes[1] is 0: classes are numbered from 1; these all lie in 0..2, as if numbered from 0: pass classes + 1"),
  list(quote(orvanel_fit(x, 2, classes = c(1.5, 1, 1, 1, 1, 1))), "classes[1] is 1.5: class numbers must be whole numbers"),
  list(quote(orvanel_fit(x, 2, classes = rep("1", 6))), "classes must be a vector of T = 6 class numbers (one per step of observations); got a character vector of length 6"),
  list(quote(orvanel_fit(x, 2, classes = factor(rep(1, 6)))), "classes must be a vector of T = 6 class numbers", "a factor of length 6"),
  list(quote(orvanel_fit(x, 2, classes = list(rep(1, 6)))), "classes must be a vector of T = 6 class numbers", "a list of length 1"),
  list(quote(orvanel_fit(list(x, x), 2, classes = list(rep(1, 6), NULL))), "sequence 2: classes must be given for every sequence or for none; got NULL"),
  list(quote(orvanel_fit(stats::rnorm(200), 2, classes = c(1e9, rep(1, 199)))),
       "classes: the largest class number is 1,000,000,000, more than the 200 steps of the observations", "match(classes, unique(classes))"),
  list(quote(orvanel_fit(c(1, 2, 0, 4, 1, 1), 2, classes = c(1, 2, 3, 1, 1, 2), start = annotated)),
       "classes[3] is 3: classes must lie in 1..M = 1..2 (M: the classes of start)"),
  list(quote(orvanel_fit(c(1, 2, 0, 4, 1, 1), 2, start = annotated)), "classes: start has M = 2 classes; give the class of every step"),

  list(quote(orvanel_fixed(-1)), "n_states must be one whole number in 1..2147483647; got a numeric vector of length 1: -1"),
  list(quote(orvanel_fixed(NA)), "n_states must be one whole number", "a logical vector of length 1: NA"),
  list(quote(orvanel_fixed(1.5)), "n_states must be one whole number", "1.5"),
  list(quote(orvanel_fixed(1e10)), "n_states must be one whole number", "1e+10"),
  list(quote(orvanel_fixed(2, log = "yes")), "log must be TRUE or FALSE; got a character vector of length 1: \"yes\""),
  list(quote(emission_check(orvanel_fixed(2, log = TRUE), matrix(c(NA, 0, 0, 0), 2))), "observations[1, 1] is NA: log-likelihoods (log = TRUE) must be finite or -Inf"),
  list(quote(orvanel_categorical(matrix(0, 0, 0))), "probabilities must be a K x S matrix (K >= 1 states, S >= 1 symbols); got a 0 x 0 numeric matrix"),
  list(quote(orvanel_bernoulli(c(0.5, 0.5))), "probabilities must be a K x D matrix of probabilities in [0, 1]", "length 2"),
  list(quote(orvanel_bernoulli(rbind(c(0.5, NA)))), "probabilities must hold finite, non-negative probabilities"),
  list(quote(orvanel_poisson(numeric(0))), "rates must hold the mean counts of K >= 1 states; got a numeric vector of length 0"),
  list(quote(orvanel_gaussian(numeric(0), numeric(0))), "means must be finite numbers, a vector of K >= 1 or a K x D matrix; got a numeric vector of length 0"),
  list(quote(orvanel_gaussian(c(0, 1), c(1, 1), covariance = "x")), "covariance must be \"full\" or \"diag\""),
  list(quote(orvanel_gaussian(c(0, 1), c(1, 1), variance_floor = -1)), "variance_floor must be NULL or finite positive variances, one or one per dimension (D = 1); got a numeric vector of length 1: -1"),
  list(quote(orvanel_gaussian(c(0, 1), c(1, 1), variance_floor = NA)), "variance_floor must be NULL", "NA"),
  list(quote(orvanel_gaussian(rbind(c(0, 1), c(1, 1)), array(diag(2), c(2, 2, 2)), variance_floor = 1:3)), "variance_floor must be NULL", "(D = 2)", "length 3"),
  list(quote(orvanel_gaussian(rbind(c(0, 1), c(1, 1)), array(c(1, 0.5, 0, 1), c(2, 2, 2)))), "covariances[, , 1] must be symmetric"),
  list(quote(orvanel_gaussian(rbind(c(0, 1), c(1, 1)), array(c(1, NA, NA, 1), c(2, 2, 2)))), "covariances must be finite and positive definite"),
  list(quote(emission_check(list(), 1)), "emission_check: emission must be an orvanel_emission whose family has an emission_check method (?orvanel_emission); got a list of length 0"),
  list(quote(emission_log_likelihood(NULL, 1)), "emission_log_likelihood: emission must be an orvanel_emission", "got NULL"),
  list(quote(emission_reestimate(orvanel_poisson(c(1, 2)), c(1, 2), matrix(1, 3, 2))),
       "weights must be a 2 x 2 numeric matrix (one row per step of observations, one column per state); got a 3 x 2 numeric matrix"),
  list(quote(emission_reestimate(orvanel_poisson(c(1, 2)), c(1, 2), matrix(c(1, NA, 0, 1), 2))), "weights[2, 1] is NA: weights must be finite"),
  list(quote(emission_sample(orvanel_poisson(c(1, 2)), c(1, 3))), "states[2] is 3: states must lie in 1..K = 1..2"),
  list(quote(emission_sample(orvanel_gaussian(c(0, 1), c(1, 1)), c(1, NA))), "states[2] is NA: states must lie in 1..K = 1..2"),
  list(quote(orvanel_fit(matrix(stats::rnorm(1.2e5), 3, 4e4), 2, seed = 1)),
       "observations have D = 40000 dimensions: the D x D x K = 3,200,000,000 numbers of full covariances", "pass covariance = \"diag\""),
  list(quote(print(orvanel_smooth(matrix(0.5, 2, 2), c(0.5, 0.5), diag(2)), steps = NA)), "steps must be one whole number >= 0; got a logical vector of length 1: NA"),
  list(quote(emission_sample(nameless, 1)), "emission_sample: emission must be an orvanel_emission whose family has an emission_sample method (?orvanel_emission); got one of class my_family"),

  list(quote(orvanel_model(matrix(0, 2, 0), array(0, c(2, 2, 0)), orvanel_poisson(c(1, 2)))), "initial must be a vector of K = 2 probabilities or a K x M matrix; got a 2 x 0 numeric matrix"),
  list(quote(orvanel_model(numeric(0), matrix(0, 0, 0), structure(list(n_states = 0), class = "orvanel_emission"))), "emission$n_states must be one whole number >= 1"),
  list(quote(simulate(counts, steps = 1e12)), "steps must be one whole number in 1..1073741823; got a numeric vector of length 1: 1e+12"),
  list(quote(simulate(counts, steps = 2^31)), "steps must be one whole number in 1..1073741823"),
  list(quote(simulate(counts)), "steps must be given: the number of steps to simulate, a whole number in 1..1073741823"),
  list(quote(simulate(counts, nsim = NA, steps = 3)), "nsim must be one whole number in 1..2147483647; got a logical vector of length 1: NA"),
  list(quote(simulate(counts, nsim = -1, steps = 3)), "nsim must be one whole number", "-1"),
  list(quote(simulate(counts, seed = "a", steps = 3)), "seed must be one whole number", "\"a\""),
  list(quote(predict(counts, c(1, 2, 3), type = "x")), "type must be \"smoothed\", \"filtered\" or \"viterbi\"; got a character vector of length 1: \"x\""),
  list(quote(predict(counts)), "newdata must be given: one sequence of observations or a list of them"),
  list(quote(predict(counts, c(1, Inf, 2))), "observations[2] is Inf: counts must be whole numbers"),
  list(quote(predict(counts, c(1, NA, 2), known = c(1, 3, NA))), "known[2] is 3: known states must lie in 1..K = 1..2"),
  list(quote(logLik(counts)), "observations must be given: one sequence or a list of them"))

test_that("each hostile argument stops with the package's message naming it and its value", {
  for (case in cases) {
    error <- expect_error(eval(case[[1L]]), class = "orvanel_error", label = deparse(case[[1L]]))
    for (fragment in case[-1L]) expect_match(conditionMessage(error), fragment, fixed = TRUE, label = deparse(case[[1L]]))
  }
})

test_that("defaults and edge shapes stay accepted: the whole default vector of choices is the first", {
  one_dimensional <- orvanel_gaussian(matrix(c(0, 1), 2), array(c(1, 2), c(1, 1, 2)))
  expect_identical(one_dimensional$covariances, array(c(1, 2), c(1, 1, 2)))
  expect_identical(orvanel:::check_choice(c("full", "diag"), c("full", "diag"), "covariance"), "full")
  expect_identical(orvanel:::check_choice("diag", c("full", "diag"), "covariance"), "diag")
  expect_identical(predict(counts, c(0, 3, 5), type = "viterbi"), orvanel_viterbi(
    emission_log_likelihood(counts$emission, c(0, 3, 5)), counts$initial, counts$transition, log = TRUE))
})
