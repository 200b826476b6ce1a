/* The package's routines for .Call: each takes the address of a function of
 * orvanel_ext.h in the library that orvanel_load() loaded (R's dyn.load and
 * getNativeSymbolInfo: no link-time dependency, always the library the user built), builds
 * its structs over the R vectors themselves (no copy of the inputs), allocates each
 * output once as the R vector it is returned as, calls the function once and returns its
 * status code with the results. The arguments come from the package's R code, which has
 * checked them; what reaching the library safely needs (types and lengths of the vectors)
 * is checked again here and is an error, never a crash. orvanel_ext.h is the library's
 * header, copied (a test keeps the copy identical). */
#include <limits.h>
#include <math.h>
#include <string.h>
#include <stdint.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "orvanel_ext.h"

/* The function at the address that `pointer` (a NativeSymbol's address) holds. */
static DL_FUNC function_at(SEXP pointer) {
  DL_FUNC function = TYPEOF(pointer) == EXTPTRSXP ? R_ExternalPtrAddrFn(pointer) : NULL;
  if (function == NULL) Rf_error("orvanel: not the address of a function of the orvanel_ext library");
  return function;
}

/* Inputs are read through REAL_RO and INTEGER_RO: the wrapper that storage.mode<- or a
 * subset can leave around a vector is then read in place, where REAL would copy it. */
static const double *doubles(SEXP x, R_xlen_t length, const char *name) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != length)
    Rf_error("orvanel: %s must be a double vector of length %.0f", name, (double)length);
  return REAL_RO(x);
}

static int one_int(SEXP x, const char *name) {
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != 1 || INTEGER_RO(x)[0] == NA_INTEGER)
    Rf_error("orvanel: %s must be one integer", name);
  return INTEGER_RO(x)[0];
}

static R_xlen_t list_length(SEXP list, const char *name) {
  if (TYPEOF(list) != VECSXP) Rf_error("orvanel: %s must be a list", name);
  return XLENGTH(list);
}

static SEXP list_item(SEXP list, R_xlen_t n, R_xlen_t count, const char *name) {
  if (TYPEOF(list) != VECSXP || XLENGTH(list) != count) Rf_error("orvanel: %s must be a list of %.0f", name, (double)count);
  return VECTOR_ELT(list, n);
}

/* The model from list(variant, K, M, initial, transition) in the host layouts. */
static orvanel_model model_of(SEXP model) {
  if (TYPEOF(model) != VECSXP || XLENGTH(model) != 5) Rf_error("orvanel: the model must be a list of 5");
  orvanel_model m = {0};
  m.variant = one_int(VECTOR_ELT(model, 0), "the variant");
  m.states = one_int(VECTOR_ELT(model, 1), "K");
  m.classes = one_int(VECTOR_ELT(model, 2), "M");
  if (m.states < 1 || m.classes < 1) Rf_error("orvanel: K and M must be at least 1");
  const double blocks = m.variant == ORVANEL_HOMOGENEOUS ? 1.0 : (double)m.classes;
  if ((double)m.states * (double)m.states * blocks > (double)R_XLEN_T_MAX) Rf_error("orvanel: K x K x M is too large");
  m.initial = doubles(VECTOR_ELT(model, 3), (R_xlen_t)(m.states * blocks), "initial");
  m.transition = doubles(VECTOR_ELT(model, 4), (R_xlen_t)(m.states * m.states * blocks), "transition");
  return m;
}

/* `count` sequences whose steps are the rows of the T x K double matrices of `rows`
 * (likelihoods or filtered rows), read as the likelihoods when `likelihoods` is set, with
 * their classes and restarts (NULL, or a list holding NULL or T integers per sequence). */
static orvanel_sequence *sequences_of(const orvanel_model *m, SEXP rows, int likelihoods, SEXP classes,
                                      SEXP restarts, R_xlen_t count) {
  orvanel_sequence *sequences = (orvanel_sequence *)R_alloc((size_t)count, sizeof(orvanel_sequence));
  for (R_xlen_t n = 0; n < count; ++n) {
    SEXP x = list_item(rows, n, count, "the rows");
    /* T within an int: the rows of an R matrix, as the outputs are. */
    if (TYPEOF(x) != REALSXP || XLENGTH(x) % m->states != 0 || XLENGTH(x) / m->states > INT_MAX)
      Rf_error("orvanel: rows must be T x K doubles, T <= %d", INT_MAX);
    orvanel_sequence s = {0};
    s.steps = XLENGTH(x) / m->states;
    s.likelihoods = likelihoods ? REAL_RO(x) : NULL;
    s.filtered = likelihoods ? NULL : (double *)REAL_RO(x);
    SEXP a = Rf_isNull(classes) ? R_NilValue : list_item(classes, n, count, "classes");
    SEXP r = Rf_isNull(restarts) ? R_NilValue : list_item(restarts, n, count, "restarts");
    if (!Rf_isNull(a) && (TYPEOF(a) != INTSXP || XLENGTH(a) != s.steps)) Rf_error("orvanel: classes must be T integers");
    if (!Rf_isNull(r) && (TYPEOF(r) != INTSXP || XLENGTH(r) != s.steps)) Rf_error("orvanel: restarts must be T integers");
    s.classes = Rf_isNull(a) ? NULL : INTEGER_RO(a);
    s.restarts = Rf_isNull(r) ? NULL : INTEGER_RO(r);
    sequences[n] = s;
  }
  return sequences;
}

static orvanel_options options_of(SEXP threads, int log) {
  orvanel_options options = {0};
  options.threads = one_int(threads, "threads");
  options.flags = log ? ORVANEL_LOG_LIKELIHOODS : 0u;
  return options;
}

/* The status of a call: its code, and the sequence and step of its orvanel_location. */
static void report(SEXP status, int32_t code, const orvanel_location *where) {
  INTEGER(status)[0] = code;
  INTEGER(status)[1] = (int)where->sequence;
  INTEGER(status)[2] = (int)where->step;
}

/* list(names[0] = items[0], ...) of `count` items. */
static SEXP named_list(const char **names, SEXP *items, int count) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, count));
  for (int i = 0; i < count; ++i) {
    SET_VECTOR_ELT(list, i, items[i]);
    SET_STRING_ELT(labels, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(list, R_NamesSymbol, labels);
  UNPROTECT(2);
  return list;
}

static SEXP orvanel_R_version(SEXP address) {
  __typeof__(&orvanel_version) version = (__typeof__(&orvanel_version))function_at(address);
  SEXP both = Rf_allocVector(INTSXP, 2);
  INTEGER(both)[0] = version();
  INTEGER(both)[1] = ORVANEL_EXT_VERSION_NUMBER;
  return both;
}

/* orvanel_smooth_many: list(status, filtered, predicted, smoothed, log_likelihood,
 * first_zero), the matrices one per sequence, with the dimnames of its likelihoods. */
static SEXP orvanel_R_smooth_many(SEXP address, SEXP model, SEXP likelihoods, SEXP classes, SEXP restarts,
                                  SEXP threads, SEXP log) {
  __typeof__(&orvanel_smooth_many) smooth_many = (__typeof__(&orvanel_smooth_many))function_at(address);
  const orvanel_model m = model_of(model);
  const orvanel_options options = options_of(threads, one_int(log, "log") != 0);
  const R_xlen_t count = list_length(likelihoods, "the rows");
  orvanel_sequence *sequences = sequences_of(&m, likelihoods, 1, classes, restarts, count);
  SEXP items[6];
  const char *names[6] = {"status", "filtered", "predicted", "smoothed", "log_likelihood", "first_zero"};
  items[0] = PROTECT(Rf_allocVector(INTSXP, 3));
  for (int i = 1; i < 4; ++i) items[i] = PROTECT(Rf_allocVector(VECSXP, count));
  items[4] = PROTECT(Rf_allocVector(REALSXP, count));
  items[5] = PROTECT(Rf_allocVector(INTSXP, count));
  for (R_xlen_t n = 0; n < count; ++n) {
    double **outputs[3] = {&sequences[n].filtered, &sequences[n].predicted, &sequences[n].smoothed};
    for (int i = 0; i < 3; ++i) {
      SEXP matrix = Rf_allocMatrix(REALSXP, (int)sequences[n].steps, (int)m.states);
      SET_VECTOR_ELT(items[i + 1], n, matrix);
      Rf_setAttrib(matrix, R_DimNamesSymbol, Rf_getAttrib(VECTOR_ELT(likelihoods, n), R_DimNamesSymbol));
      *outputs[i] = REAL(matrix);
    }
    /* G's row 0, which the library leaves untouched for one step, is +0.0 like the rest. */
    for (int64_t k = 0; k < m.states; ++k) sequences[n].predicted[k * sequences[n].steps] = 0.0;
  }
  orvanel_location where = {-1, -1};
  const int32_t code = smooth_many(&m, sequences, count, &options, &where);
  for (R_xlen_t n = 0; n < count; ++n) {
    REAL(items[4])[n] = code == ORVANEL_OK ? sequences[n].log_likelihood : NA_REAL;
    INTEGER(items[5])[n] = code == ORVANEL_OK ? (int)sequences[n].first_zero_step : NA_INTEGER;
  }
  report(items[0], code, &where);
  SEXP result = named_list(names, items, 6);
  UNPROTECT(6);
  return result;
}

/* orvanel_viterbi: list(status, path, log_weight, first_zero), a 0-based path per sequence. */
static SEXP orvanel_R_viterbi(SEXP address, SEXP model, SEXP likelihoods, SEXP classes, SEXP restarts, SEXP threads,
                              SEXP log) {
  __typeof__(&orvanel_viterbi) viterbi = (__typeof__(&orvanel_viterbi))function_at(address);
  const orvanel_model m = model_of(model);
  const orvanel_options options = options_of(threads, one_int(log, "log") != 0);
  const R_xlen_t count = list_length(likelihoods, "the rows");
  const orvanel_sequence *sequences = sequences_of(&m, likelihoods, 1, classes, restarts, count);
  orvanel_path *paths = (orvanel_path *)R_alloc((size_t)count, sizeof(orvanel_path));
  memset(paths, 0, (size_t)count * sizeof(orvanel_path));
  SEXP items[4];
  const char *names[4] = {"status", "path", "log_weight", "first_zero"};
  items[0] = PROTECT(Rf_allocVector(INTSXP, 3));
  items[1] = PROTECT(Rf_allocVector(VECSXP, count));
  items[2] = PROTECT(Rf_allocVector(REALSXP, count));
  items[3] = PROTECT(Rf_allocVector(INTSXP, count));
  for (R_xlen_t n = 0; n < count; ++n) {
    SEXP path = Rf_allocVector(INTSXP, (R_xlen_t)sequences[n].steps);
    SET_VECTOR_ELT(items[1], n, path);
    paths[n].states = INTEGER(path);
  }
  orvanel_location where = {-1, -1};
  const int32_t code = viterbi(&m, sequences, paths, count, &options, &where);
  for (R_xlen_t n = 0; n < count; ++n) {
    REAL(items[2])[n] = code == ORVANEL_OK ? paths[n].log_weight : NA_REAL;
    INTEGER(items[3])[n] = code == ORVANEL_OK ? (int)paths[n].first_zero_step : NA_INTEGER;
  }
  report(items[0], code, &where);
  SEXP result = named_list(names, items, 4);
  UNPROTECT(4);
  return result;
}

/* orvanel_expected_counts from each sequence's F, G, Tau and log-likelihood (as
 * orvanel_R_smooth_many returns them): list(status, transitions, initial, occupancy,
 * log_likelihood), summed over the sequences. */
static SEXP orvanel_R_expected_counts(SEXP address, SEXP model, SEXP classes, SEXP restarts, SEXP filtered,
                                      SEXP predicted, SEXP smoothed, SEXP log_likelihood, SEXP threads) {
  __typeof__(&orvanel_expected_counts) expected_counts =
      (__typeof__(&orvanel_expected_counts))function_at(address);
  const orvanel_model m = model_of(model);
  const orvanel_options options = options_of(threads, 0);
  const R_xlen_t count = list_length(filtered, "the rows");
  orvanel_sequence *sequences = sequences_of(&m, filtered, 0, classes, restarts, count);
  const double *sums = doubles(log_likelihood, count, "log_likelihood");
  for (R_xlen_t n = 0; n < count; ++n) {
    const R_xlen_t cells = (R_xlen_t)(sequences[n].steps * m.states);
    sequences[n].predicted = (double *)doubles(list_item(predicted, n, count, "predicted"), cells, "predicted");
    sequences[n].smoothed = (double *)doubles(list_item(smoothed, n, count, "smoothed"), cells, "smoothed");
    sequences[n].log_likelihood = sums[n];
  }
  const R_xlen_t blocks = m.variant == ORVANEL_HOMOGENEOUS ? 1 : m.classes;
  SEXP items[5];
  const char *names[5] = {"status", "transitions", "initial", "occupancy", "log_likelihood"};
  items[0] = PROTECT(Rf_allocVector(INTSXP, 3));
  items[1] = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)(m.states * m.states) * blocks));
  items[2] = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)m.states * blocks));
  items[3] = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)m.states));
  orvanel_counts counts = {REAL(items[1]), REAL(items[2]), REAL(items[3]), 0.0, {0}};
  orvanel_location where = {-1, -1};
  const int32_t code = expected_counts(&m, sequences, count, &options, &counts, &where);
  items[4] = PROTECT(Rf_ScalarReal(code == ORVANEL_OK ? counts.log_likelihood : NA_REAL));
  report(items[0], code, &where);
  SEXP result = named_list(names, items, 5);
  UNPROTECT(5);
  return result;
}

/* orvanel_sample_paths from each sequence's F: list(status, paths), per sequence its
 * `samples` 0-based paths end to end (sample s at s*T). The seed is a whole double in
 * [0, 2^64). */
static SEXP orvanel_R_sample_paths(SEXP address, SEXP model, SEXP classes, SEXP restarts, SEXP filtered,
                                   SEXP samples, SEXP seed, SEXP threads) {
  __typeof__(&orvanel_sample_paths) sample_paths = (__typeof__(&orvanel_sample_paths))function_at(address);
  const orvanel_model m = model_of(model);
  const orvanel_options options = options_of(threads, 0);
  const R_xlen_t count = list_length(filtered, "the rows");
  const orvanel_sequence *sequences = sequences_of(&m, filtered, 0, classes, restarts, count);
  const int drawn = one_int(samples, "samples");
  const double from = doubles(seed, 1, "seed")[0];
  if (drawn < 0 || !(from >= 0 && from < 18446744073709551616.0 && floor(from) == from))
    Rf_error("orvanel: samples must be >= 0 and the seed a whole number in [0, 2^64)");
  int32_t **paths = (int32_t **)R_alloc((size_t)count, sizeof(int32_t *));
  SEXP items[2];
  const char *names[2] = {"status", "paths"};
  items[0] = PROTECT(Rf_allocVector(INTSXP, 3));
  items[1] = PROTECT(Rf_allocVector(VECSXP, count));
  for (R_xlen_t n = 0; n < count; ++n) {
    SEXP path = Rf_allocVector(INTSXP, (R_xlen_t)drawn * (R_xlen_t)sequences[n].steps);
    SET_VECTOR_ELT(items[1], n, path);
    paths[n] = INTEGER(path);
  }
  orvanel_location where = {-1, -1};
  const int32_t code = sample_paths(&m, sequences, count, drawn, (uint64_t)from, paths, &options, &where);
  report(items[0], code, &where);
  SEXP result = named_list(names, items, 2);
  UNPROTECT(2);
  return result;
}

/* The emission from list(family, D, S, parameters, variance_floor) in the library's
 * layouts, its parameters as many doubles as orvanel_emission_sizes counts, the floor
 * NULL or D doubles. */
static orvanel_emission emission_of(SEXP sizes_address, SEXP emission, int64_t states, int64_t *statistics) {
  if (TYPEOF(emission) != VECSXP || XLENGTH(emission) != 5) Rf_error("orvanel: the emission must be a list of 5");
  __typeof__(&orvanel_emission_sizes) sizes = (__typeof__(&orvanel_emission_sizes))function_at(sizes_address);
  orvanel_emission e = {0};
  e.family = one_int(VECTOR_ELT(emission, 0), "the family");
  e.dimensions = one_int(VECTOR_ELT(emission, 1), "D");
  e.symbols = one_int(VECTOR_ELT(emission, 2), "S");
  int64_t parameters = 0, statistic_count = 0;
  if (sizes(&e, states, &parameters, &statistic_count) != ORVANEL_OK || parameters > R_XLEN_T_MAX ||
      statistic_count > R_XLEN_T_MAX)
    Rf_error("orvanel: the library refuses the emission's family or sizes");
  e.parameters = doubles(VECTOR_ELT(emission, 3), (R_xlen_t)parameters, "the emission's parameters");
  SEXP floor = VECTOR_ELT(emission, 4);
  e.variance_floor = Rf_isNull(floor) ? NULL : doubles(floor, (R_xlen_t)e.dimensions, "variance_floor");
  if (statistics != NULL) *statistics = statistic_count;
  return e;
}

/* orvanel_log_densities of the T observations of D doubles each (`observations`, T x D
 * row-major: R's D x T matrix): list(status, the K x T log-densities, each step's K in a
 * column). */
static SEXP orvanel_R_log_densities(SEXP address, SEXP sizes_address, SEXP emission, SEXP states, SEXP observations,
                                    SEXP threads) {
  __typeof__(&orvanel_log_densities) log_densities = (__typeof__(&orvanel_log_densities))function_at(address);
  const int K = one_int(states, "K");
  if (K < 1) Rf_error("orvanel: K must be at least 1");
  const orvanel_emission e = emission_of(sizes_address, emission, K, NULL);
  if (TYPEOF(observations) != REALSXP || XLENGTH(observations) % e.dimensions != 0 ||
      XLENGTH(observations) / e.dimensions > INT_MAX || (double)(XLENGTH(observations) / e.dimensions) * K > INT_MAX)
    Rf_error("orvanel: observations must be T x D doubles, T x K within %d", INT_MAX);
  const R_xlen_t T = XLENGTH(observations) / e.dimensions;
  const orvanel_options options = options_of(threads, 0);
  SEXP items[2];
  const char *names[2] = {"status", "log_densities"};
  items[0] = PROTECT(Rf_allocVector(INTSXP, 3));
  items[1] = PROTECT(Rf_allocMatrix(REALSXP, K, (int)T));
  orvanel_location where = {-1, -1};
  const int32_t code = log_densities(&e, K, REAL_RO(observations), T, REAL(items[1]), &options, &where);
  report(items[0], code, &where);
  SEXP result = named_list(names, items, 2);
  UNPROTECT(2);
  return result;
}

/* The statistics from list(transitions, initial, occupancy, emission, log_likelihood):
 * the K x K*M, K x M and K arrays of the chain, the family's and the log-likelihood. */

static orvanel_statistics statistics_of(const orvanel_model *m, SEXP list, int64_t emission_count) {
  if (TYPEOF(list) != VECSXP || XLENGTH(list) != 5) Rf_error("orvanel: the statistics must be a list of 5");
  const R_xlen_t blocks = m->variant == ORVANEL_HOMOGENEOUS ? 1 : m->classes;
  orvanel_statistics s = {0};
  s.transitions = (double *)doubles(VECTOR_ELT(list, 0), (R_xlen_t)(m->states * m->states) * blocks, "transitions");
  s.initial = (double *)doubles(VECTOR_ELT(list, 1), (R_xlen_t)m->states * blocks, "initial");
  s.occupancy = (double *)doubles(VECTOR_ELT(list, 2), (R_xlen_t)m->states, "occupancy");
  s.emission = (double *)doubles(VECTOR_ELT(list, 3), (R_xlen_t)emission_count, "the emission's statistics");
  s.log_likelihood = doubles(VECTOR_ELT(list, 4), 1, "log_likelihood")[0];
  return s;
}

/* An int vector of T entries, or NULL for none; `name` says which. */
static const int32_t *steps_ints(SEXP x, R_xlen_t T, const char *name) {
  if (Rf_isNull(x)) return NULL;
  if (TYPEOF(x) != INTSXP || XLENGTH(x) != T) Rf_error("orvanel: %s must be T integers", name);
  return INTEGER_RO(x);
}

/* orvanel_em_statistics of `count` sequences (observations: a list of D x T doubles;
 * classes, restarts and known: NULL, or a list holding NULL or T integers per sequence;
 * weights NULL or `count` doubles): list(status, transitions, initial, occupancy,
 * emission, log_likelihood, sequence_log_likelihood, first_zero). */
static SEXP orvanel_R_em_statistics(SEXP address, SEXP sizes_address, SEXP model, SEXP emission, SEXP observations,
                                    SEXP classes, SEXP restarts, SEXP known, SEXP weights, SEXP threads) {
  __typeof__(&orvanel_em_statistics) em_statistics = (__typeof__(&orvanel_em_statistics))function_at(address);
  const orvanel_model m = model_of(model);
  int64_t emission_count = 0;
  const orvanel_emission e = emission_of(sizes_address, emission, m.states, &emission_count);
  const orvanel_options options = options_of(threads, 0);
  const R_xlen_t count = list_length(observations, "the observations");
  const double *w = Rf_isNull(weights) ? NULL : doubles(weights, count, "weights");
  orvanel_observed *sequences = (orvanel_observed *)R_alloc((size_t)count, sizeof(orvanel_observed));
  for (R_xlen_t n = 0; n < count; ++n) {
    SEXP x = VECTOR_ELT(observations, n);
    if (TYPEOF(x) != REALSXP || XLENGTH(x) % e.dimensions != 0 || XLENGTH(x) / e.dimensions > INT_MAX ||
        (double)(XLENGTH(x) / e.dimensions) * (double)m.states > INT_MAX)
      Rf_error("orvanel: observations must be T x D doubles, T x K within %d", INT_MAX);
    orvanel_observed s = {0};
    s.steps = XLENGTH(x) / e.dimensions;
    s.observations = REAL_RO(x);
    s.classes = steps_ints(Rf_isNull(classes) ? R_NilValue : list_item(classes, n, count, "classes"), s.steps,
                           "classes");
    s.restarts = steps_ints(Rf_isNull(restarts) ? R_NilValue : list_item(restarts, n, count, "restarts"), s.steps,
                            "restarts");
    s.known = steps_ints(Rf_isNull(known) ? R_NilValue : list_item(known, n, count, "known"), s.steps, "known");
    sequences[n] = s;
  }
  const R_xlen_t blocks = m.variant == ORVANEL_HOMOGENEOUS ? 1 : m.classes;
  SEXP items[8];
  const char *names[8] = {"status", "transitions", "initial", "occupancy", "emission", "log_likelihood",
                          "sequence_log_likelihood", "first_zero"};
  items[0] = PROTECT(Rf_allocVector(INTSXP, 3));
  items[1] = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)(m.states * m.states) * blocks));
  items[2] = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)m.states * blocks));
  items[3] = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)m.states));
  items[4] = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)emission_count));
  items[6] = PROTECT(Rf_allocVector(REALSXP, count));
  items[7] = PROTECT(Rf_allocVector(INTSXP, count));
  orvanel_statistics statistics = {0};
  statistics.transitions = REAL(items[1]);
  statistics.initial = REAL(items[2]);
  statistics.occupancy = REAL(items[3]);
  statistics.emission = REAL(items[4]);
  orvanel_location where = {-1, -1};
  const int32_t code = em_statistics(&m, &e, sequences, count, w, &options, &statistics, &where);
  items[5] = PROTECT(Rf_ScalarReal(code == ORVANEL_OK ? statistics.log_likelihood : NA_REAL));
  for (R_xlen_t n = 0; n < count; ++n) {
    REAL(items[6])[n] = code == ORVANEL_OK ? sequences[n].log_likelihood : NA_REAL;
    INTEGER(items[7])[n] = code == ORVANEL_OK ? (int)sequences[n].first_zero_step : NA_INTEGER;
  }
  report(items[0], code, &where);
  SEXP result = named_list(names, items, 8);
  UNPROTECT(8);
  return result;
}

/* orvanel_em_maximise from the statistics of orvanel_R_em_statistics (its list, the
 * status dropped), `fixed` its flags: list(status, initial, transition, parameters,
 * initial_kept, transition_kept, floored, empty_state), the kept and floored flags as
 * logicals. */
static SEXP orvanel_R_em_maximise(SEXP address, SEXP sizes_address, SEXP model, SEXP emission, SEXP statistics,
                                  SEXP fixed) {
  __typeof__(&orvanel_em_maximise) em_maximise = (__typeof__(&orvanel_em_maximise))function_at(address);
  const orvanel_model m = model_of(model);
  int64_t emission_count = 0;
  const orvanel_emission e = emission_of(sizes_address, emission, m.states, &emission_count);
  const orvanel_statistics s = statistics_of(&m, statistics, emission_count);
  const int flags = one_int(fixed, "fixed");
  const R_xlen_t blocks = m.variant == ORVANEL_HOMOGENEOUS ? 1 : m.classes;
  SEXP items[8];
  const char *names[8] = {"status", "initial", "transition", "parameters", "initial_kept", "transition_kept",
                          "floored", "empty_state"};
  items[0] = PROTECT(Rf_allocVector(INTSXP, 3));
  items[1] = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)m.states * blocks));
  items[2] = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)(m.states * m.states) * blocks));
  items[3] = PROTECT(Rf_allocVector(REALSXP, XLENGTH(VECTOR_ELT(emission, 3))));
  items[4] = PROTECT(Rf_allocVector(LGLSXP, blocks));
  items[5] = PROTECT(Rf_allocVector(LGLSXP, (R_xlen_t)m.states * blocks));
  items[6] = PROTECT(Rf_allocVector(LGLSXP, (R_xlen_t)m.states));
  /* R's logicals are ints of 0 and 1: the report's flags land in them directly. */
  for (int i = 4; i < 7; ++i) memset(LOGICAL(items[i]), 0, (size_t)XLENGTH(items[i]) * sizeof(int));
  orvanel_report r = {0};
  r.initial_kept = LOGICAL(items[4]);
  r.transition_kept = LOGICAL(items[5]);
  r.floored = LOGICAL(items[6]);
  r.empty_state = -1;
  const int32_t code =
      em_maximise(&m, &e, &s, (uint32_t)flags, REAL(items[1]), REAL(items[2]), REAL(items[3]), &r);
  items[7] = PROTECT(Rf_ScalarInteger(code == ORVANEL_ERR_EMPTY_STATE ? (int)r.empty_state : -1));
  const orvanel_location nowhere = {-1, -1};
  report(items[0], code, &nowhere);
  SEXP result = named_list(names, items, 8);
  UNPROTECT(8);
  return result;
}

static const R_CallMethodDef routines[] = {
    {"orvanel_R_version", (DL_FUNC)&orvanel_R_version, 1},
    {"orvanel_R_smooth_many", (DL_FUNC)&orvanel_R_smooth_many, 7},
    {"orvanel_R_viterbi", (DL_FUNC)&orvanel_R_viterbi, 7},
    {"orvanel_R_expected_counts", (DL_FUNC)&orvanel_R_expected_counts, 9},
    {"orvanel_R_sample_paths", (DL_FUNC)&orvanel_R_sample_paths, 8},
    {"orvanel_R_log_densities", (DL_FUNC)&orvanel_R_log_densities, 6},
    {"orvanel_R_em_statistics", (DL_FUNC)&orvanel_R_em_statistics, 10},
    {"orvanel_R_em_maximise", (DL_FUNC)&orvanel_R_em_maximise, 6},
    {NULL, NULL, 0}};

void R_init_orvanel(DllInfo *dll) {
  R_registerRoutines(dll, NULL, routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
