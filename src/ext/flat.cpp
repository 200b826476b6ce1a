// The flat, by-address entry points of orvanel_ext_flat.h: each builds the structures of
// orvanel_ext.h from its arrays and calls the real function once.
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "orvanel_ext_flat.h"

namespace {

// Each entry point takes scalars by address and all sequences laid end to end in shared arrays,
// and has build() cut those arrays into one orvanel_sequence per sequence. Its callback then
// attaches what differs between entries: the matrices or paths. The library call reads and writes
// the caller's arrays through these pointers, so only per-sequence scalars and totals are copied
// back, and only on success. Every exit goes through report(), which fills the three ints of
// status. A FlatCall owns the structures and must outlive the library call.
struct FlatCall {
  orvanel_model model{};
  std::vector<orvanel_sequence> sequences;
  orvanel_options options{};
  orvanel_error error{-1, -1};
};

// Element `offset` of a caller's array, or null for a null array: a vector of no element
// may come as null, and no step from it is defined.
template <class T>
T* at(T* array, std::int64_t offset) {
  return array != nullptr ? array + offset : nullptr;
}

// The model, the options, and the sequences with their inputs; `outputs` is called with
// each sequence, its offset in steps and its offset in matrix elements to set its outputs.
template <class Outputs>
bool build(FlatCall& call, const int* variant, const int* states, const int* classes_count, const double* initial,
           const double* transition, const int* count, const int* steps, const double* likelihoods,
           const int* classes, const int* restarts, const int* threads, const int* log_likelihoods,
           const Outputs& outputs) {
  call.model = {*variant, *states, *classes_count, initial, transition};
  call.options = {*threads, nullptr, *log_likelihoods != 0 ? ORVANEL_LOG_LIKELIHOODS : 0u};
  try {
    // A count of zero or less gives an empty vector, while the entries still pass the raw count on
    // to the library call.
    call.sequences.resize(*count > 0 ? static_cast<std::size_t>(*count) : 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A 64-bit running offset keeps the product with the number of states from overflowing int.
  std::int64_t step = 0;
  for (orvanel_sequence& s : call.sequences) {
    const std::int64_t element = step * (*states > 0 ? *states : 0);  // a negative K: the call refuses it
    // The position in the vector is the sequence's number. The callbacks find theirs the same way,
    // which holds because the vector is not resized after this loop starts.
    s.steps = steps[&s - call.sequences.data()];
    s.likelihoods = at(likelihoods, element);
    s.classes = at(classes, step);
    s.restarts = at(restarts, step);
    // Called before step advances, so both offsets still point at the start of this sequence.
    outputs(s, step, element);
    // With 3 states and lengths 4 and 2, the second sequence starts at step 4 and matrix element
    // 12.
    step += s.steps > 0 ? s.steps : 0;  // a refused length: the call names it
  }
  return true;
}

// Sequence and step stay -1 unless the library call sets them, since FlatCall starts its error
// that way.
void report(int* status, std::int32_t code, const orvanel_error& error) {
  status[0] = code;
  status[1] = static_cast<int>(error.sequence);
  status[2] = static_cast<int>(error.step);
}

void no_memory(int* status) { report(status, ORVANEL_ERR_NO_MEMORY, {-1, -1}); }

}  // namespace

extern "C" {

void orvanel_R_smooth_many(const int* variant, const int* states, const int* classes_count, const double* initial,
                           const double* transition, const int* count, const int* steps, const double* likelihoods,
                           const int* classes, const int* restarts, const int* smooth, const int* threads,
                           const int* log_likelihoods, double* filtered, double* predicted, double* smoothed,
                           double* log_likelihood, int* first_zero_step, int* status) {
  FlatCall call;
  // Without smoothing, predicted and smoothed are passed as null whatever the caller gave, and
  // only filtered is attached.
  const bool both = *smooth != 0;
  if (!build(call, variant, states, classes_count, initial, transition, count, steps, likelihoods, classes, restarts,
             threads, log_likelihoods, [&](orvanel_sequence& s, std::int64_t, std::int64_t element) {
               s.filtered = at(filtered, element);
               s.predicted = both ? at(predicted, element) : nullptr;
               s.smoothed = both ? at(smoothed, element) : nullptr;
             }))
    return no_memory(status);
  const std::int32_t code =
      orvanel_smooth_many(&call.model, call.sequences.data(), *count, &call.options, &call.error);
  // On any other code the caller's per-sequence results are left as they were.
  if (code == ORVANEL_OK) {
    for (std::size_t n = 0; n < call.sequences.size(); ++n) {
      log_likelihood[n] = call.sequences[n].log_likelihood;
      first_zero_step[n] = static_cast<int>(call.sequences[n].first_zero_step);
    }
  }
  report(status, code, call.error);
}

void orvanel_R_viterbi(const int* variant, const int* states, const int* classes_count, const double* initial,
                       const double* transition, const int* count, const int* steps, const double* likelihoods,
                       const int* classes, const int* restarts, const int* threads, const int* log_likelihoods,
                       int* paths, double* log_weight, int* first_zero_step, int* status) {
  FlatCall call;
  std::vector<orvanel_path> out;
  try {
    // Sized before build(), whose callback indexes it by sequence number; both vectors get the
    // same length from count.
    out.resize(*count > 0 ? static_cast<std::size_t>(*count) : 0);
  } catch (const std::bad_alloc&) {
    return no_memory(status);
  }
  if (!build(call, variant, states, classes_count, initial, transition, count, steps, likelihoods, classes, restarts,
             threads, log_likelihoods, [&](orvanel_sequence& s, std::int64_t step, std::int64_t) {
               // A path has one state per step, so it is offset by steps and not by matrix
               // elements.
               out[&s - call.sequences.data()].states = at(paths, step);
             }))
    return no_memory(status);
  const std::int32_t code =
      orvanel_viterbi(&call.model, call.sequences.data(), out.data(), *count, &call.options, &call.error);
  if (code == ORVANEL_OK) {
    for (std::size_t n = 0; n < out.size(); ++n) {
      log_weight[n] = out[n].log_weight;
      first_zero_step[n] = static_cast<int>(out[n].first_zero_step);
    }
  }
  report(status, code, call.error);
}

void orvanel_R_expected_counts(const int* variant, const int* states, const int* classes_count, const double* initial,
                               const double* transition, const int* count, const int* steps, const int* classes,
                               const int* restarts, const double* filtered, const double* predicted,
                               const double* smoothed, const double* log_likelihood, const int* threads,
                               double* transitions, double* initial_counts, double* occupancy,
                               double* total_log_likelihood, int* status) {
  FlatCall call;
  // build() takes the flag by address; with null likelihoods there are no logarithms to announce.
  const int no_logs = 0;
  // The counts read F, G, Tau and the log-likelihood, never the likelihoods.
  if (!build(call, variant, states, classes_count, initial, transition, count, steps, nullptr, classes, restarts,
             threads, &no_logs, [&](orvanel_sequence& s, std::int64_t, std::int64_t element) {
               // The sequence's matrix fields point to mutable doubles because smoothing writes
               // through them, so these read-only inputs need the cast.
               s.filtered = const_cast<double*>(at(filtered, element));
               s.predicted = const_cast<double*>(at(predicted, element));
               s.smoothed = const_cast<double*>(at(smoothed, element));
               s.log_likelihood = log_likelihood[&s - call.sequences.data()];
             }))
    return no_memory(status);
  // The three arrays are handed over directly, while the total lands in this local and is copied
  // out only on success.
  orvanel_counts counts{transitions, initial_counts, occupancy, 0.0};
  const std::int32_t code =
      orvanel_expected_counts(&call.model, call.sequences.data(), *count, &call.options, &counts, &call.error);
  if (code == ORVANEL_OK) *total_log_likelihood = counts.log_likelihood;
  report(status, code, call.error);
}

void orvanel_R_sample_paths(const int* variant, const int* states, const int* classes_count, const double* initial,
                            const double* transition, const int* count, const int* steps, const int* classes,
                            const int* restarts, const double* filtered, const int* samples, const double* seed,
                            const int* threads, int* paths, int* status) {
  // The seed arrives as a double. Written as a negated conjunction, the test also refuses NaN, and
  // the bound of 2^64 keeps the later conversion to uint64 defined. A seed of 1.5 is refused
  // because its floor is 1.
  if (!(*seed >= 0 && *seed < 18446744073709551616.0 && std::floor(*seed) == *seed))
    return report(status, ORVANEL_ERR_ARGUMENT, {-1, -1});
  FlatCall call;
  std::vector<std::int32_t*> out;
  try {
    out.resize(*count > 0 ? static_cast<std::size_t>(*count) : 0);
  } catch (const std::bad_alloc&) {
    return no_memory(status);
  }
  const int no_logs = 0;
  if (!build(call, variant, states, classes_count, initial, transition, count, steps, nullptr, classes, restarts,
             threads, &no_logs, [&](orvanel_sequence& s, std::int64_t step, std::int64_t element) {
               s.filtered = const_cast<double*>(at(filtered, element));
               // Each sequence takes samples ints per step: with 5 samples and 4 steps before it,
               // a sequence's paths start at 20. A negative number of samples counts as 0 here, so
               // no offset falls before the array, and the raw value still goes to the call.
               out[&s - call.sequences.data()] = at(paths, step * (*samples > 0 ? *samples : 0));
             }))
    return no_memory(status);
  const std::int32_t code = orvanel_sample_paths(&call.model, call.sequences.data(), *count, *samples,
                                                 static_cast<std::uint64_t>(*seed), out.data(), &call.options,
                                                 &call.error);
  report(status, code, call.error);
}

}  // extern "C"
