// The exported functions, each its check (check.cpp), then its run (runs.hpp), which
// plans the call's memory and threads and runs its kernels.
#include <memory>

#include "ext/check.hpp"
#include "ext/cores.hpp"
#include "ext/em.hpp"
#include "ext/families/family.hpp"
#include "ext/exact.hpp"
#include "ext/runs.hpp"
#include "orvanel_ext.h"

extern "C" {

// The number is fixed when the library is built, so a host can compare it at run time with the
// value its own build saw.
ORVANEL_EXT_API int32_t orvanel_version(void) { return ORVANEL_EXT_VERSION_NUMBER; }

ORVANEL_EXT_API int32_t orvanel_default_threads(void) { return orvanel::ext::threads_wanted(nullptr); }

// Returns string literals, which live as long as the library stays loaded: the caller must neither
// free nor modify them. The function touches no shared state, so threads may call it at once.
ORVANEL_EXT_API const char* orvanel_status_message(int32_t code) {
  switch (code) {
    case ORVANEL_OK: return "success";
    case ORVANEL_ERR_NULL: return "a pointer the call needs is null";
    case ORVANEL_ERR_SIZE: return "a length or count is out of range";
    case ORVANEL_ERR_CLASS: return "an annotation class lies outside 1..M";
    case ORVANEL_ERR_OVERLAP: return "an output array shares memory with another array of the call";
    case ORVANEL_ERR_ARGUMENT:
      return "an unknown variant or flag, a reserved field not zero, a negative thread count, or a misaligned array";
    case ORVANEL_ERR_NO_MEMORY: return "the heap refused the call's working memory";
    case ORVANEL_ERR_CANCELLED: return "cancelled by the caller";
    case ORVANEL_ERR_EMPTY_STATE: return "a state's expected occupancy is too small to estimate its emission";
    // Takes any integer without a case of its own, so the result is never null.
    default: return "unknown status code";
  }
}

// `sequences` is not const because smoothing writes each sequence's log_likelihood and
// first_zero_step into its struct, beside the arrays it points to.
ORVANEL_EXT_API int32_t orvanel_smooth_many(const orvanel_model* model, orvanel_sequence* sequences, int64_t count,
                                            const orvanel_options* options, orvanel_location* where) {
  using namespace orvanel::ext;
  const Fault f = check_smooth(model, sequences, count, options, where);
  // Runs whether or not the check failed, and before the run starts. A code that comes from the
  // run itself, such as a refused allocation or a cancellation, therefore brings no location with
  // it.
  report(where, f);
  // The model is dereferenced only on the branch where the check passed, so a null pointer has to
  // be refused there.
  return failed(f) ? f.code : run_smooth(*model, sequences, count, options);
}

// One `count` covers both arrays: sequences[i] belongs with paths[i]. The sequences are const
// here, so the results go through `paths`.
ORVANEL_EXT_API int32_t orvanel_viterbi(const orvanel_model* model, const orvanel_sequence* sequences,
                                        orvanel_path* paths, int64_t count, const orvanel_options* options,
                                        orvanel_location* where) {
  using namespace orvanel::ext;
  const Fault f = check_viterbi(model, sequences, paths, count, options, where);
  report(where, f);
  return failed(f) ? f.code : run_viterbi(*model, sequences, paths, count, options);
}

// `counts` stays a pointer through the check and becomes a reference only once that has passed.
ORVANEL_EXT_API int32_t orvanel_expected_counts(const orvanel_model* model, const orvanel_sequence* sequences,
                                                int64_t count, const orvanel_options* options, orvanel_counts* counts,
                                                orvanel_location* where) {
  using namespace orvanel::ext;
  const Fault f = check_counts(model, sequences, count, options, counts, where);
  report(where, f);
  return failed(f) ? f.code : run_counts(*model, sequences, count, options, *counts);
}

// The table of pointers in `paths` is const and only the integers behind it are written. `seed` is
// not handed to the check, so no value of it is refused there.
ORVANEL_EXT_API int32_t orvanel_sample_paths(const orvanel_model* model, const orvanel_sequence* sequences,
                                             int64_t count, int64_t samples, uint64_t seed, int32_t* const* paths,
                                             const orvanel_options* options, orvanel_location* where) {
  using namespace orvanel::ext;
  const Fault f = check_samples(model, sequences, count, samples, paths, options, where);
  report(where, f);
  return failed(f) ? f.code : run_samples(*model, sequences, count, samples, seed, paths, options);
}

// Three stages share one Fault: the check, the preparation of the emission family, then the run.
// Each starts only if those before it succeeded, so the first failure is the one returned. The
// family belongs to this call and is released on every return.
ORVANEL_EXT_API int32_t orvanel_em_statistics(const orvanel_model* model, const orvanel_emission* emission,
                                              orvanel_observed* sequences, int64_t count, const double* weights,
                                              const orvanel_options* options, orvanel_statistics* statistics,
                                              orvanel_location* where) {
  using namespace orvanel::ext;
  Fault f = check_em_statistics(model, emission, sequences, count, weights, options, statistics, where);
  std::unique_ptr<families::Family> family;
  if (!failed(f)) f = fault(families::prepare(*emission, model->states, &family));
  // Stays at -1, -1, meaning no sequence and no step, unless the run names a place.
  orvanel_location outside{-1, -1};
  if (!failed(f)) {
    const std::int32_t code = run_em_statistics(*model, *family, sequences, count, weights, options, *statistics, &outside);
    // The run can find a fault at a particular step, so its code and place replace the clean
    // Fault: with `outside` at {3, 17}, the fault names sequence 3, step 17.
    f = fault(code, outside.sequence, outside.step);
  }
  // Comes after the run, unlike in orvanel_smooth_many, because the location may only be known by
  // then.
  report(where, f);
  return f.code;
}

// Has no location argument, so only the code of the check's Fault is kept. The parameter `report`
// hides the function of that name inside this body.
ORVANEL_EXT_API int32_t orvanel_em_maximise(const orvanel_model* model, const orvanel_emission* emission,
                                            const orvanel_statistics* statistics, uint32_t fixed, double* initial,
                                            double* transition, double* parameters, orvanel_report* report) {
  using namespace orvanel::ext;
  std::int32_t code = check_em_maximise(model, emission, statistics, fixed, initial, transition, parameters, report).code;
  std::unique_ptr<families::Family> family;
  // Nothing is carried over from orvanel_em_statistics: the family is built again from `emission`,
  // which must have passed the check before it is dereferenced.
  if (code == ORVANEL_OK) code = families::prepare(*emission, model->states, &family);
  if (code == ORVANEL_OK)
    code = run_em_maximise(*model, *emission, *family, *statistics, fixed, initial, transition, parameters, report);
  return code;
}

ORVANEL_EXT_API int32_t orvanel_exact_round(const int64_t* exact, int64_t count, double* out) {
  using namespace orvanel::ext;
  const Fault f = check_exact_round(exact, count, out);
  if (failed(f)) return f.code;
  // Returns no code, so once the arguments pass the check the call succeeds.
  round_exact_sums(exact, count, out);
  return ORVANEL_OK;
}

ORVANEL_EXT_API int32_t orvanel_emission_sizes(const orvanel_emission* emission, int64_t states,
                                               int64_t* parameters, int64_t* statistics) {
  using namespace orvanel::ext;
  const Fault f = check_emission_sizes(emission, states, parameters, statistics);
  // `sizes` returns a status of its own, so the call can still fail after the check has passed.
  return failed(f) ? f.code : families::sizes(*emission, states, parameters, statistics);
}

ORVANEL_EXT_API int32_t orvanel_log_densities(const orvanel_emission* emission, int64_t states,
                                              const double* observations, int64_t steps, double* log_densities,
                                              const orvanel_options* options, orvanel_location* where) {
  using namespace orvanel::ext;
  std::unique_ptr<families::Family> family;
  // The check also fills `family`, which the run then uses, so there is no separate preparation
  // stage as in orvanel_em_statistics. `family` is dereferenced only when the check succeeded.
  const Fault f = check_log_densities(emission, states, observations, steps, log_densities, options, where, &family);
  report(where, f);
  return failed(f) ? f.code : run_log_densities(*family, observations, steps, log_densities, options);
}

}  // extern "C"
