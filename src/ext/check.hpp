// The checks at the library's boundary, all in one place (check.cpp): each function's
// refusals, and the pieces they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "ext/batch.hpp"
#include "ext/families/family.hpp"
#include "orvanel_ext.h"

namespace orvanel::ext {

// Why and where a call is refused; code ORVANEL_OK when it is not.
struct Fault {
  std::int32_t code = ORVANEL_OK;
  std::int64_t sequence = -1;
  std::int64_t step = -1;
  bool reported = true;  // false when the caller's orvanel_location lies over another array of the call
};

// Writes where a call's fault lies into the caller's orvanel_location, if it gave one that may be written.
inline void report(orvanel_location* where, const Fault& f) {
  if (where != nullptr && f.reported) *where = {f.sequence, f.step};
}

inline Fault fault(std::int32_t code, std::int64_t sequence = -1, std::int64_t step = -1) {
  return {code, sequence, step};
}
inline bool failed(const Fault& f) { return f.code != ORVANEL_OK; }

// The checks of the library's functions: everything the header lists as a refusal, in
// that order within each sequence, before anything is allocated or written.
Fault check_smooth(const orvanel_model* model, const orvanel_sequence* sequences, std::int64_t count,
                   const orvanel_options* options, const orvanel_location* where);
Fault check_viterbi(const orvanel_model* model, const orvanel_sequence* sequences, const orvanel_path* paths,
                    std::int64_t count, const orvanel_options* options, const orvanel_location* where);
Fault check_counts(const orvanel_model* model, const orvanel_sequence* sequences, std::int64_t count,
                   const orvanel_options* options, const orvanel_counts* counts, const orvanel_location* where);
Fault check_samples(const orvanel_model* model, const orvanel_sequence* sequences, std::int64_t count,
                    std::int64_t samples, std::int32_t* const* paths, const orvanel_options* options,
                    const orvanel_location* where);
Fault check_em_statistics(const orvanel_model* model, const orvanel_emission* emission,
                          const orvanel_observed* sequences, std::int64_t count, const double* weights,
                          const orvanel_options* options, const orvanel_statistics* statistics,
                          const orvanel_location* where);
Fault check_em_maximise(const orvanel_model* model, const orvanel_emission* emission,
                        const orvanel_statistics* statistics, std::uint32_t fixed, const double* initial,
                        const double* transition, const double* parameters, const orvanel_report* report);
Fault check_exact_round(const std::int64_t* exact, std::int64_t count, const double* out);

// The engine's view of a checked call's model and flags.
Model checked_model(const orvanel_model& model, const orvanel_options* options);

// ------------------------------------------------ the pieces of the checks

// The memory an array of a call occupies.
struct Extent {
  const void* data = nullptr;
  std::size_t bytes = 0;
  bool meets(const Extent& other) const;
};

// The search for a written array of a call that meets another of its arrays, whichever
// sequences they belong to. The arrays come in kinds: 0 for the call's own (the model and
// its arrays, the options, the location, the arrays of structs), 1 to kKinds - 1 for one
// array of each sequence (its likelihoods, its classes, ...), each with the sequence it
// belongs to (-1: the call's) and whether the call writes it. A first pass notes each
// kind's range of addresses and whether a written kind's arrays ascend without meeting:
// where that settles it (each kind carved in order from a buffer of its own, the usual
// layout), the search takes neither memory nor a sort. Otherwise a second pass lists
// every array, and one sort by address finds a written array that meets another.
class SharedMemory {
 public:
  static constexpr int kKinds = 8;
  static constexpr std::int64_t kLocation = -2;  // the sequence of the caller's orvanel_location

  // The first pass. ORVANEL_ERR_SIZE for the first array noted whose end passes the end
  // of the address space.
  void note(int kind, const Extent& array, std::int64_t sequence, bool written);
  const Fault& size() const { return size_; }
  // Whether the notes show that no written array meets another.
  bool settled() const;
  // The second pass: room for every array noted (false when the heap refuses it), then
  // each array again.
  bool reserve();
  void list(const Extent& array, std::int64_t sequence, bool written);
  // ORVANEL_ERR_OVERLAP for a written array that meets another, naming the later sequence
  // of the pair (-1 for two of the call's own; left unreported when one is the location);
  // else no fault.
  Fault sweep();

 private:
  struct Span {
    std::uintptr_t begin, end;
    std::int64_t sequence;
    bool written;
  };
  struct Kind {
    std::uintptr_t low = UINTPTR_MAX, high = 0, last_end = 0;
    bool used = false, written = false, ascending = true;
  };
  Kind kinds_[kKinds];
  Span own_[24];  // kind 0
  int owned_ = 0;
  std::size_t noted_ = 0;
  std::vector<Span> spans_;
  Fault size_;
};

// Runs the search over the arrays that visit(add) gives, add(kind, extent, sequence,
// written) for each; ORVANEL_ERR_NO_MEMORY when the second pass's room is refused.
template <class Visit>
Fault find_shared(const Visit& visit) {
  SharedMemory search;
  visit([&search](int kind, const Extent& x, std::int64_t n, bool written) { search.note(kind, x, n, written); });
  if (search.size().code != ORVANEL_OK) return search.size();
  if (search.settled()) return {};
  if (!search.reserve()) return {ORVANEL_ERR_NO_MEMORY};
  visit([&search](int, const Extent& x, std::int64_t n, bool written) { search.list(x, n, written); });
  return search.sweep();
}

// Whether the caller's orvanel_location lies over any of `arrays` (the structs and the arrays
// the call reads): the call then refuses with ORVANEL_ERR_OVERLAP and leaves it as it
// was, whatever other fault it has, so that no fault's report overwrites what the caller
// gave. Each check asks as soon as it knows the arrays, before it reports any fault.
bool location_meets(const orvanel_location* where, std::initializer_list<Extent> arrays);
inline Fault location_shared() { return {ORVANEL_ERR_OVERLAP, -1, -1, false}; }

// Whether an output meets another output or an input.
bool any_meets(std::initializer_list<Extent> outputs, std::initializer_list<Extent> inputs);

// A checked model: its variant, K, M (1 for the homogeneous chain) and its arrays.
struct ModelExtent {
  std::int32_t variant = ORVANEL_HOMOGENEOUS;
  std::int64_t K = 0, M = 1;
  Extent initial, transition;
};

// A sequence's T x K matrices and its T-step vectors, in bytes.
struct SequenceExtent {
  std::size_t matrix_bytes = 0, step_bytes = 0;
};

// The model and the options (a negative thread count, an unknown variant or flag, a
// reserved field not zero, K, M, null arrays).
Fault check_model(const orvanel_model* model, const orvanel_options* options, ModelExtent* extent);
// Whether an array's address suits its elements (a multiple of `alignment`, or null).
bool aligned_for(const void* array, std::size_t alignment);
// An array of `count` >= 0 elements of type E within the address space, aligned for
// them, and not null when count > 0.
Fault check_count(const void* array, std::int64_t count, std::size_t bytes, std::size_t alignment, Extent* extent);
template <class E>
Fault check_count(const E* array, std::int64_t count, Extent* extent) {
  return check_count(array, count, sizeof(E), alignof(E), extent);
}
// The caller's orvanel_location aligned for its fields; refused, and left unwritten, if not.
Fault check_location(const orvanel_location* where);
// The model, its arrays, the options and the location of a call, for find_shared: inputs of
// the call's own kind, the location its output.
template <class Add>
void add_call_arrays(const Add& add, const orvanel_model* model, const ModelExtent& m, const orvanel_options* options,
                     const orvanel_location* where) {
  add(0, Extent{model, sizeof(orvanel_model)}, -1, false);
  add(0, m.initial, -1, false);
  add(0, m.transition, -1, false);
  add(0, Extent{options, sizeof(orvanel_options)}, -1, false);
  add(0, Extent{where, sizeof(orvanel_location)}, SharedMemory::kLocation, true);
}
// T >= 1, and the sequence's arrays within the address space and aligned for their
// elements (the classes and restarts where the variant reads them).
Fault check_size(const ModelExtent& model, const orvanel_sequence& s, std::int64_t n, SequenceExtent* extent);
// The sizes of a sequence that check_size passed.
SequenceExtent sequence_extent(const ModelExtent& model, const orvanel_sequence& s);
// Its reserved fields zero (after the caller's location is known to lie over none of its
// inputs, so that the refusal leaves those as they were), the classes and restarts that
// the model's variant reads, and every class in 1..M.
Fault check_steps(const ModelExtent& model, const orvanel_sequence& s, std::int64_t n);
// The arrays a sequence's steps read: `matrix` (T x K doubles: its likelihoods, or the
// rows it was smoothed into), and its classes and restarts (null where the variant does
// not read them); outputs must meet none of them.
struct StepInputs {
  Extent matrix, classes, restarts;
};
StepInputs step_inputs(const ModelExtent& model, const orvanel_sequence& s, const SequenceExtent& extent,
                       const double* matrix);

// ------------------------------------------------------------ emission families

// A checked emission's arrays: its parameters, and the Gaussian families' floor (empty
// where null or not read).
struct EmissionExtent {
  Extent parameters, floor;
};
// The emission for K states: not null and aligned, its family, sizes and reserved fields
// (families::sizes), its parameters not null, within the address space and aligned, and
// so is a Gaussian family's floor where given. Not its values: families::prepare checks them.
Fault check_emission(const orvanel_emission* emission, std::int64_t K, EmissionExtent* extent);

// orvanel_emission_sizes.
Fault check_emission_sizes(const orvanel_emission* emission, std::int64_t K, const std::int64_t* parameters,
                           const std::int64_t* statistics);
// orvanel_log_densities: the call checked, and on success the family prepared into
// *family. The steps' observations are scanned last: the first outside the family's
// support is named (sequence -1).
Fault check_log_densities(const orvanel_emission* emission, std::int64_t K, const double* observations,
                          std::int64_t steps, const double* log_densities, const orvanel_options* options,
                          const orvanel_location* where, std::unique_ptr<families::Family>* family);

}  // namespace orvanel::ext
