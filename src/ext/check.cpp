// Every refusal of the library's functions (check.hpp): the pieces first, then each
// function's checks in the order the header lists its refusals.
#include "ext/check.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iterator>

#include "ext/em.hpp"
#include "ext/families/family.hpp"

namespace orvanel::ext {
namespace {

// count elements of `bytes` each fit the address space: no object spans more bytes than
// a difference of pointers counts.
bool addressable(std::int64_t count, std::size_t bytes, std::size_t* total) {
  // The sign is tested first because the cast would turn a negative count into a huge unsigned
  // one. *total is written even when the product wraps, so it means something only when the result
  // is true. With 64-bit sizes, 2^60 doubles make 2^63 bytes, which fits std::size_t but is one
  // more than PTRDIFF_MAX, and is refused.
  return count >= 0 && !__builtin_mul_overflow(static_cast<std::uint64_t>(count), bytes, total) &&
         *total <= static_cast<std::size_t>(PTRDIFF_MAX);
}

// Zero, as a caller that zero-initialises the struct leaves them: a later version may give
// them a meaning that such a caller then does not ask for.
template <std::size_t N>
bool reserved_zero(const std::int64_t (&reserved)[N]) {
  return std::all_of(reserved, reserved + N, [](std::int64_t x) { return x == 0; });
}

}  // namespace

// Ranges are half open, so arrays that merely touch do not meet: for [100, 108) and [108, 116) the
// second comparison, 108 < 108, fails. A null or empty extent meets nothing, which lets the checks
// pass optional arrays in without testing them first.
bool Extent::meets(const Extent& other) const {
  if (data == nullptr || other.data == nullptr || bytes == 0 || other.bytes == 0) return false;
  // Compared as integers, since C++ leaves the order of pointers into unrelated objects
  // unspecified. The sums below take it that neither array runs past the end of the address space.
  const auto a = reinterpret_cast<std::uintptr_t>(data), b = reinterpret_cast<std::uintptr_t>(other.data);
  return a < b + other.bytes && b < a + bytes;
}

// A null `where` makes an extent that meets nothing, so a call without a location passes.
bool location_meets(const orvanel_location* where, std::initializer_list<Extent> arrays) {
  const Extent own{where, sizeof(orvanel_location)};
  for (const Extent& x : arrays)
    if (own.meets(x)) return true;
  return false;
}

// Inputs are not compared with one another, so arrays that are only read may share memory. The
// work grows with the product of the list lengths, which suits the short lists of one call or one
// sequence; SharedMemory deals with arrays of different sequences.
bool any_meets(std::initializer_list<Extent> outputs, std::initializer_list<Extent> inputs) {
  for (const Extent* x = outputs.begin(); x != outputs.end(); ++x) {
    // Starting after x takes each pair of outputs once and keeps an output from being compared
    // with itself.
    for (const Extent* y = x + 1; y != outputs.end(); ++y)
      if (x->meets(*y)) return true;
    for (const Extent& y : inputs)
      if (x->meets(y)) return true;
  }
  return false;
}

// Takes one array into the cheap summary that settled() judges. Arrays of kind 0, the call's own,
// are kept one by one; those of another kind are folded into one range from the lowest beginning
// to the highest end, so memory use does not grow with the number of sequences. Null and empty
// arrays are not counted.
void SharedMemory::note(int kind, const Extent& array, std::int64_t sequence, bool written) {
  if (array.data == nullptr || array.bytes == 0) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(array.data);
  std::uintptr_t end = 0;
  if (__builtin_add_overflow(begin, array.bytes, &end)) {
    // Only the first array whose end wraps is remembered. A negative sequence number, which marks
    // an array belonging to no sequence, is reported as -1.
    if (size_.code == ORVANEL_OK) size_ = fault(ORVANEL_ERR_SIZE, sequence < 0 ? -1 : sequence);
    return;
  }
  ++noted_;
  if (kind == 0) {
    // The index is not tested against the size of own_, so a check that adds more arrays of kind 0
    // has to stay within it.
    own_[owned_++] = {begin, end, sequence, written};  // a call has fewer of its own
    return;
  }
  Kind& k = kinds_[kind];
  // last_end is the furthest end so far, so one comparison covers the earlier arrays of this kind.
  // [0, 80) then [80, 160) stays ascending; a following [120, 200) does not, as 120 < 160. An
  // ascending kind therefore has no two arrays that meet.
  if (k.used && begin < k.last_end) k.ascending = false;
  k.used = true;
  // The last call decides for the whole kind, so the arrays of one kind must all be written or all
  // be read.
  k.written = written;
  k.low = std::min(k.low, begin);
  k.high = std::max(k.high, end);
  k.last_end = std::max(k.last_end, end);
}

// True proves that no written array meets another one. False only leaves the question open: with
// filtered at [0, 80) and [160, 240), and predicted at [80, 160) and [240, 320), the arrays are
// disjoint but the ranges [0, 240) and [80, 320) meet. sweep() gives the exact answer from the
// single arrays.
bool SharedMemory::settled() const {
  const auto meet = [](std::uintptr_t low, std::uintptr_t high, std::uintptr_t other_low, std::uintptr_t other_high) {
    return low < other_high && other_low < high;
  };
  for (int a = 1; a < kKinds; ++a) {
    const Kind& x = kinds_[a];
    if (!x.used) continue;
    // Order matters only for a kind that is written; arrays of a kind that is only read may
    // overlap among themselves.
    if (x.written && !x.ascending) return false;
    for (int b = a + 1; b < kKinds; ++b)
      if (kinds_[b].used && (x.written || kinds_[b].written) && meet(x.low, x.high, kinds_[b].low, kinds_[b].high))
        return false;
    for (int o = 0; o < owned_; ++o)
      if ((x.written || own_[o].written) && meet(x.low, x.high, own_[o].begin, own_[o].end)) return false;
  }
  for (int o = 0; o < owned_; ++o)
    for (int p = o + 1; p < owned_; ++p)
      if ((own_[o].written || own_[p].written) && meet(own_[o].begin, own_[o].end, own_[p].begin, own_[p].end))
        return false;
  return true;
}

// Makes room for as many spans as note() counted, so that list() need not allocate. Failure is
// returned as false and does not leave as an exception.
bool SharedMemory::reserve() {
  try {
    spans_.reserve(noted_);
  } catch (const std::exception&) {  // std::bad_alloc, or std::length_error past the vector's size
    return false;
  }
  return true;
}

// Each array must have gone through note() before: that counted it for reserve() and tested that
// its end does not wrap, which is not tested again here. The skipping of null and empty arrays has
// to stay the same in both, or the count no longer fits.
void SharedMemory::list(const Extent& array, std::int64_t sequence, bool written) {
  if (array.data == nullptr || array.bytes == 0) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(array.data);
  spans_.push_back({begin, begin + array.bytes, sequence, written});  // within the room reserved
}

// Sorts the spans by beginning and passes over them once, so the cost is that of the sort instead
// of a comparison of all pairs. Spans are never empty, so two with the same beginning are found to
// meet whichever comes first.
Fault SharedMemory::sweep() {
  std::sort(spans_.begin(), spans_.end(), [](const Span& x, const Span& y) { return x.begin < y.begin; });
  // In address order, the arrays met so far that reach furthest: any one, and any written
  // one. An array meets an earlier one exactly when that one's end passes its beginning.
  const Span *furthest = nullptr, *furthest_written = nullptr;
  for (const Span& x : spans_) {
    // A written array conflicts with any earlier one, a read array only with a written one. Take
    // reads at [0, 100) and [10, 20) and a write at [50, 60): the second read finds no written
    // span and passes, then the write meets the furthest span, since 100 > 50. Comparing with just
    // the previous span, which ends at 20, would miss it.
    const Span* met = x.written ? furthest : furthest_written;
    if (met != nullptr && met->end > x.begin) {
      // An overlap with the caller's location names no sequence, even when the other array belongs
      // to one.
      if (x.sequence == kLocation || met->sequence == kLocation) return {ORVANEL_ERR_OVERLAP, -1, -1, false};
      // The call's own arrays carry -1, so the maximum names the sequence when only one side has
      // one, and the later sequence when both do.
      return fault(ORVANEL_ERR_OVERLAP, std::max(x.sequence, met->sequence));
    }
    if (furthest == nullptr || x.end > furthest->end) furthest = &x;
    if (x.written && (furthest_written == nullptr || x.end > furthest_written->end)) furthest_written = &x;
  }
  return {};
}

// A null pointer converts to 0 on the usual platforms and so counts as aligned. Whether null is
// allowed is tested separately by the callers.
bool aligned_for(const void* array, std::size_t alignment) {
  return reinterpret_cast<std::uintptr_t>(array) % alignment == 0;
}

// Size is refused before null, and null before misalignment. Three elements of 8 bytes give an
// extent of 24 bytes; a count of 0 accepts a null array and gives an empty extent, though a
// pointer that is given must still be aligned. On failure extent->bytes may already be changed, so
// the extent is of use only after success.
Fault check_count(const void* array, std::int64_t count, std::size_t bytes, std::size_t alignment, Extent* extent) {
  std::uintptr_t end = 0;
  if (count < 0 || !addressable(count, bytes, &extent->bytes) ||
      __builtin_add_overflow(reinterpret_cast<std::uintptr_t>(array), extent->bytes, &end))
    return fault(ORVANEL_ERR_SIZE);
  if (count > 0 && array == nullptr) return fault(ORVANEL_ERR_NULL);
  if (!aligned_for(array, alignment)) return fault(ORVANEL_ERR_ARGUMENT);
  extent->data = array;
  return {};
}

Fault check_location(const orvanel_location* where) {
  if (!aligned_for(where, alignof(orvanel_location))) return {ORVANEL_ERR_ARGUMENT, -1, -1, false};
  return {};
}

// Alignment comes before the first read through either struct, and *extent is filled only on
// success. Null options are accepted, as is a null cancel pointer within them. Later checks take
// K, M and the byte counts from the extent and rely on the limits set here.
Fault check_model(const orvanel_model* model, const orvanel_options* options, ModelExtent* extent) {
  if (model == nullptr) return fault(ORVANEL_ERR_NULL);
  if (!aligned_for(model, alignof(orvanel_model)) || !aligned_for(options, alignof(orvanel_options)) ||
      (options != nullptr && !aligned_for(const_cast<const int*>(options->cancel), alignof(int))))
    return fault(ORVANEL_ERR_ARGUMENT);
  if (options != nullptr &&
      (options->threads < 0 || (options->flags & ~(ORVANEL_LOG_LIKELIHOODS | ORVANEL_ROW_MAJOR_LIKELIHOODS)) != 0))
    return fault(ORVANEL_ERR_ARGUMENT);
  if (!reserved_zero(model->reserved) || (options != nullptr && !reserved_zero(options->reserved)))
    return fault(ORVANEL_ERR_ARGUMENT);
  const std::int32_t variant = model->variant;
  if (variant != ORVANEL_HOMOGENEOUS && variant != ORVANEL_ANNOTATED && variant != ORVANEL_RESTARTING)
    return fault(ORVANEL_ERR_ARGUMENT);
  const bool annotated = variant != ORVANEL_HOMOGENEOUS;
  // A homogeneous model counts as one class whatever its `classes` field holds, so the field is
  // neither read nor refused.
  const std::int64_t K = model->states, M = annotated ? model->classes : 1;
  std::size_t initial_bytes = 0, transition_bytes = 0, block_cells = 0;
  // K*M is a 32-bit quantity for the drivers, whose results these are.
  if (K < 0 || K > INT32_MAX || M < 1 || M > INT32_MAX || K * M > INT32_MAX) return fault(ORVANEL_ERR_SIZE);
  // The middle call counts cells, not bytes: K rows of K*M cells. For K = 3 and M = 2, initial has
  // 6 doubles or 48 bytes and transition 18 doubles or 144 bytes. The cell count is at most
  // PTRDIFF_MAX once accepted, which makes the cast back to a signed number valid.
  if (!addressable(K * M, sizeof(double), &initial_bytes) || !addressable(K, K * M, &block_cells) ||
      !addressable(static_cast<std::int64_t>(block_cells), sizeof(double), &transition_bytes))
    return fault(ORVANEL_ERR_SIZE);
  // With K = 0 both arrays are empty and may be null.
  if ((model->initial == nullptr && initial_bytes > 0) || (model->transition == nullptr && transition_bytes > 0))
    return fault(ORVANEL_ERR_NULL);
  if (!aligned_for(model->initial, alignof(double)) || !aligned_for(model->transition, alignof(double)))
    return fault(ORVANEL_ERR_ARGUMENT);
  *extent = {variant, K, M, {model->initial, initial_bytes}, {model->transition, transition_bytes}};
  return {};
}

// Works out the byte sizes of a sequence's arrays and tests their placement without reading them.
// At least one step is required. With T = 5 and K = 3 a matrix has 15 cells, 120 bytes, and a
// vector of steps 20 bytes. Null arrays pass, since which ones are required differs between the
// functions. check_steps may read the classes only after this has succeeded.
Fault check_size(const ModelExtent& model, const orvanel_sequence& s, std::int64_t n, SequenceExtent* extent) {
  const std::int64_t T = s.steps;
  std::size_t cells = 0;
  if (T < 1 || !addressable(T, static_cast<std::size_t>(model.K), &cells) ||
      !addressable(static_cast<std::int64_t>(cells), sizeof(double), &extent->matrix_bytes) ||
      !addressable(T, sizeof(std::int32_t), &extent->step_bytes))
    return fault(ORVANEL_ERR_SIZE, n);
  // Before anything is read through them: each array within the address space, and
  // aligned for its elements.
  const auto spans = [](const void* x, std::size_t bytes) {
    std::uintptr_t end = 0;
    return !__builtin_add_overflow(reinterpret_cast<std::uintptr_t>(x), bytes, &end);
  };
  // All four matrices are tested, including those the calling function has no use for. Classes and
  // restarts are replaced by null where the variant does not read them, so stray values there are
  // not refused.
  const double* matrices[] = {s.likelihoods, s.filtered, s.predicted, s.smoothed};
  const std::int32_t* vectors[] = {model.variant != ORVANEL_HOMOGENEOUS ? s.classes : nullptr,
                                   model.variant == ORVANEL_RESTARTING ? s.restarts : nullptr};
  for (const double* x : matrices)
    if (!spans(x, extent->matrix_bytes)) return fault(ORVANEL_ERR_SIZE, n);
  for (const std::int32_t* x : vectors)
    if (!spans(x, extent->step_bytes)) return fault(ORVANEL_ERR_SIZE, n);
  for (const double* x : matrices)
    if (!aligned_for(x, alignof(double))) return fault(ORVANEL_ERR_ARGUMENT, n);
  for (const std::int32_t* x : vectors)
    if (!aligned_for(x, alignof(std::int32_t))) return fault(ORVANEL_ERR_ARGUMENT, n);
  return {};
}

// The products are those of check_size without its overflow tests, so the sequence must have
// passed check_size first. The searches for shared memory compute the sizes afresh this way and
// need no stored extent for each sequence.
SequenceExtent sequence_extent(const ModelExtent& model, const orvanel_sequence& s) {
  const auto T = static_cast<std::size_t>(s.steps);
  return {T * static_cast<std::size_t>(model.K) * sizeof(double), T * sizeof(std::int32_t)};
}

// Needs check_size to have accepted the sequence, because it reads through `classes`.
Fault check_steps(const ModelExtent& model, const orvanel_sequence& s, std::int64_t n) {
  if (!reserved_zero(s.reserved)) return fault(ORVANEL_ERR_ARGUMENT, n);
  const bool annotated = model.variant != ORVANEL_HOMOGENEOUS;
  const std::int64_t T = s.steps;
  if (annotated && s.classes == nullptr) return fault(ORVANEL_ERR_NULL, n);
  // There is one restart fewer than there are steps, so a sequence of a single step needs no
  // array.
  if (model.variant == ORVANEL_RESTARTING && s.restarts == nullptr && T >= 2) return fault(ORVANEL_ERR_NULL, n);
  if (annotated)
    for (std::int64_t t = 0; t < T; ++t)
      if (s.classes[t] < 1 || s.classes[t] > model.M) return fault(ORVANEL_ERR_CLASS, n, t);
  return {};
}

// The caller picks the matrix that its function reads: the likelihoods for smoothing and Viterbi,
// the filtered matrix for counts and samples. An array the variant does not read becomes null and
// so takes no part in the overlap tests.
StepInputs step_inputs(const ModelExtent& model, const orvanel_sequence& s, const SequenceExtent& extent,
                       const double* matrix) {
  const bool restarting = model.variant == ORVANEL_RESTARTING;
  return {{matrix, extent.matrix_bytes},
          {model.variant != ORVANEL_HOMOGENEOUS ? s.classes : nullptr, extent.step_bytes},
          {restarting ? s.restarts : nullptr, restarting ? extent.step_bytes - sizeof(std::int32_t) : 0}};
}

// Needs a model that check_model has accepted: the narrowing to int is sound only because K and M
// were held to INT32_MAX there. Null options act as flags of 0.
Model checked_model(const orvanel_model& model, const orvanel_options* options) {
  const std::uint32_t flags = options != nullptr ? options->flags : 0;
  return {model.variant,
          static_cast<int>(model.states),
          model.variant == ORVANEL_HOMOGENEOUS ? 1 : static_cast<int>(model.classes),
          model.initial,
          model.transition,
          (flags & ORVANEL_LOG_LIKELIHOODS) != 0,
          (flags & ORVANEL_ROW_MAJOR_LIKELIHOODS) != 0};
}

namespace {

// The start of every function's checks: the caller's location aligned and over neither
// the model nor the options (nor `also`, another struct of the call's own), then the
// model and the options, then the array of sequences.
Fault check_start(const orvanel_model* model, const orvanel_options* options, const orvanel_sequence* sequences,
                  std::int64_t count, const orvanel_location* where, const Extent& also, ModelExtent* m,
                  Extent* structs) {
  if (const Fault f = check_location(where); failed(f)) return f;
  // Only addresses are compared here, so this can precede the null and alignment tests of the
  // model. An empty `also` meets nothing.
  if (location_meets(where, {{model, sizeof(orvanel_model)}, {options, sizeof(orvanel_options)}, also}))
    return location_shared();
  if (const Fault f = check_model(model, options, m); failed(f)) return f;
  return check_count(sequences, count, structs);
}

// A sequence's step inputs noted for the search of shared memory, as kinds 1 to 3.
template <class Add>
void add_step_inputs(const Add& add, const StepInputs& in, std::int64_t n) {
  add(1, in.matrix, n, false);
  add(2, in.classes, n, false);
  add(3, in.restarts, n, false);
}

}  // namespace

// The loop finds overlaps within one sequence and with the model's arrays; the search at the end
// finds those between sequences, such as one's filtered matrix lying over the next one's
// likelihoods. Faults of a single sequence are thus reported before overlaps between two.
Fault check_smooth(const orvanel_model* model, const orvanel_sequence* sequences, std::int64_t count,
                   const orvanel_options* options, const orvanel_location* where) {
  ModelExtent m;
  Extent structs;
  if (const Fault f = check_start(model, options, sequences, count, where, {}, &m, &structs); failed(f)) return f;
  if (location_meets(where, {m.initial, m.transition, structs})) return location_shared();

  for (std::int64_t n = 0; n < count; ++n) {
    const orvanel_sequence& s = sequences[n];
    SequenceExtent e;
    if (const Fault f = check_size(m, s, n, &e); failed(f)) return f;
    const std::size_t bytes = e.matrix_bytes;
    const StepInputs in = step_inputs(m, s, e, s.likelihoods);
    if (location_meets(where, {in.matrix, in.classes, in.restarts})) return location_shared();
    if ((s.likelihoods == nullptr && bytes > 0) || (s.filtered == nullptr && bytes > 0) ||
        ((s.predicted == nullptr) != (s.smoothed == nullptr)))
      return fault(ORVANEL_ERR_NULL, n);
    if (const Fault f = check_steps(m, s, n); failed(f)) return f;
    if (any_meets({{s.filtered, bytes}, {s.predicted, bytes}, {s.smoothed, bytes}},
                  {in.matrix, in.classes, in.restarts, m.initial, m.transition}))
      return fault(ORVANEL_ERR_OVERLAP, n);
  }
  // The walk must yield the same arrays whenever it is run, since the room reserved for list()
  // comes from the number note() counted. Its sizes come from sequence_extent, which relies on the
  // loop above having accepted each sequence.
  return find_shared([&](const auto& add) {
    add_call_arrays(add, model, m, options, where);
    add(0, structs, -1, true);  // the results are written into the structs
    for (std::int64_t n = 0; n < count; ++n) {
      const orvanel_sequence& s = sequences[n];
      const SequenceExtent e = sequence_extent(m, s);
      add_step_inputs(add, step_inputs(m, s, e, s.likelihoods), n);
      // The three outputs have kinds of their own, so three separate blocks, each laid out in
      // sequence order, can be settled without sorting.
      add(4, {s.filtered, e.matrix_bytes}, n, true);
      add(5, {s.predicted, e.matrix_bytes}, n, true);
      add(6, {s.smoothed, e.matrix_bytes}, n, true);
    }
  });
}

// `paths` runs parallel to `sequences`, one struct for each. Its extent is checked before the loop
// reads paths[n].
Fault check_viterbi(const orvanel_model* model, const orvanel_sequence* sequences, const orvanel_path* paths,
                    std::int64_t count, const orvanel_options* options, const orvanel_location* where) {
  ModelExtent m;
  Extent sequence_structs, path_structs;
  if (const Fault f = check_start(model, options, sequences, count, where, {}, &m, &sequence_structs); failed(f))
    return f;
  if (const Fault f = check_count(paths, count, &path_structs); failed(f)) return f;
  if (location_meets(where, {m.initial, m.transition, sequence_structs, path_structs})) return location_shared();
  for (std::int64_t n = 0; n < count; ++n) {
    const orvanel_sequence& s = sequences[n];
    SequenceExtent e;
    if (const Fault f = check_size(m, s, n, &e); failed(f)) return f;
    const StepInputs in = step_inputs(m, s, e, s.likelihoods);
    if (location_meets(where, {in.matrix, in.classes, in.restarts})) return location_shared();
    // A path has one entry for each step and there is at least one step, so its array is required
    // even when K = 0 lets the likelihoods be null.
    if ((s.likelihoods == nullptr && e.matrix_bytes > 0) || paths[n].states == nullptr)
      return fault(ORVANEL_ERR_NULL, n);
    if (!aligned_for(paths[n].states, alignof(std::int32_t)) || !reserved_zero(paths[n].reserved))
      return fault(ORVANEL_ERR_ARGUMENT, n);
    if (const Fault f = check_steps(m, s, n); failed(f)) return f;
    if (any_meets({{paths[n].states, e.step_bytes}}, {in.matrix, in.classes, in.restarts, m.initial, m.transition}))
      return fault(ORVANEL_ERR_OVERLAP, n);
  }
  return find_shared([&](const auto& add) {
    add_call_arrays(add, model, m, options, where);
    add(0, sequence_structs, -1, false);
    add(0, path_structs, -1, true);  // the results are written into the structs
    for (std::int64_t n = 0; n < count; ++n) {
      const orvanel_sequence& s = sequences[n];
      const SequenceExtent e = sequence_extent(m, s);
      add_step_inputs(add, step_inputs(m, s, e, s.likelihoods), n);
      add(4, {paths[n].states, e.step_bytes}, n, true);
    }
  });
}

// Reads the three matrices left by smoothing and writes sums over all sequences into one set of
// outputs. The counts struct joins the first location test by address alone, before it is known to
// be non-null.
Fault check_counts(const orvanel_model* model, const orvanel_sequence* sequences, std::int64_t count,
                   const orvanel_options* options, const orvanel_counts* counts, const orvanel_location* where) {
  ModelExtent m;
  Extent sequence_structs;
  const Extent counts_struct{counts, sizeof(orvanel_counts)};
  if (const Fault f = check_start(model, options, sequences, count, where, counts_struct, &m, &sequence_structs);
      failed(f))
    return f;
  if (counts == nullptr) return fault(ORVANEL_ERR_NULL);
  if (!aligned_for(counts, alignof(orvanel_counts)) || !reserved_zero(counts->reserved))
    return fault(ORVANEL_ERR_ARGUMENT);
  // Within the model's sizes, checked.
  const std::size_t K = static_cast<std::size_t>(m.K), M = static_cast<std::size_t>(m.M);
  // For K = 3 and M = 2 these are 144, 48 and 24 bytes. The products cannot overflow, because
  // check_model has already accepted K*M doubles.
  const Extent outputs[] = {{counts->transitions, m.transition.bytes},
                            {counts->initial, K * M * sizeof(double)},
                            {counts->occupancy, K * sizeof(double)}};
  if (location_meets(where, {m.initial, m.transition, sequence_structs})) return location_shared();
  for (const Extent& x : outputs)
    if (x.data == nullptr && x.bytes > 0) return fault(ORVANEL_ERR_NULL);
  for (const Extent& x : outputs)
    if (!aligned_for(x.data, alignof(double))) return fault(ORVANEL_ERR_ARGUMENT);
  // Done once before the loop, as it does not depend on a sequence. The loop then adds only what
  // each sequence reads.
  if (any_meets({outputs[0], outputs[1], outputs[2]}, {m.initial, m.transition})) return fault(ORVANEL_ERR_OVERLAP);
  for (std::int64_t n = 0; n < count; ++n) {
    const orvanel_sequence& s = sequences[n];
    SequenceExtent e;
    if (const Fault f = check_size(m, s, n, &e); failed(f)) return f;
    const StepInputs in = step_inputs(m, s, e, s.filtered);
    const Extent predicted{s.predicted, e.matrix_bytes}, smoothed{s.smoothed, e.matrix_bytes};
    if (location_meets(where, {in.matrix, predicted, smoothed, in.classes, in.restarts})) return location_shared();
    if ((s.filtered == nullptr || s.predicted == nullptr || s.smoothed == nullptr) && e.matrix_bytes > 0)
      return fault(ORVANEL_ERR_NULL, n);
    if (const Fault f = check_steps(m, s, n); failed(f)) return f;
    if (any_meets({outputs[0], outputs[1], outputs[2]}, {in.matrix, predicted, smoothed, in.classes, in.restarts}))
      return fault(ORVANEL_ERR_OVERLAP, n);
  }
  return find_shared([&](const auto& add) {
    add_call_arrays(add, model, m, options, where);
    add(0, sequence_structs, -1, false);
    add(0, {counts, sizeof(orvanel_counts)}, -1, true);  // its log-likelihood is written there
    for (const Extent& x : outputs) add(0, x, -1, true);
    for (std::int64_t n = 0; n < count; ++n) {
      const orvanel_sequence& s = sequences[n];
      const SequenceExtent e = sequence_extent(m, s);
      add_step_inputs(add, step_inputs(m, s, e, s.filtered), n);
      // All matrices are only read here, so they may overlap one another, within a sequence or
      // between two.
      add(4, {s.predicted, e.matrix_bytes}, n, false);
      add(5, {s.smoothed, e.matrix_bytes}, n, false);
    }
  });
}

// Each paths[n] holds `samples` paths of T steps: 10 samples of 5 steps take 200 bytes. With 0
// samples the array is empty and may be null, but the array of pointers itself is still required
// when count > 0.
Fault check_samples(const orvanel_model* model, const orvanel_sequence* sequences, std::int64_t count,
                    std::int64_t samples, std::int32_t* const* paths, const orvanel_options* options,
                    const orvanel_location* where) {
  ModelExtent m;
  Extent sequence_structs, path_pointers;
  if (const Fault f = check_start(model, options, sequences, count, where, {}, &m, &sequence_structs); failed(f))
    return f;
  if (samples < 0) return fault(ORVANEL_ERR_SIZE);
  if (const Fault f = check_count(paths, count, &path_pointers); failed(f)) return f;
  if (location_meets(where, {m.initial, m.transition, sequence_structs, path_pointers})) return location_shared();
  for (std::int64_t n = 0; n < count; ++n) {
    const orvanel_sequence& s = sequences[n];
    SequenceExtent e;
    std::size_t path_bytes = 0;
    if (const Fault f = check_size(m, s, n, &e); failed(f)) return f;
    // step_bytes is already known to fit, but the number of samples has no upper limit of its own,
    // so the product is tested for each sequence. The multiplication in the walk below relies on
    // this.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(samples), e.step_bytes, &path_bytes) ||
        path_bytes > static_cast<std::size_t>(PTRDIFF_MAX))
      return fault(ORVANEL_ERR_SIZE, n);
    const StepInputs in = step_inputs(m, s, e, s.filtered);
    if (location_meets(where, {in.matrix, in.classes, in.restarts})) return location_shared();
    if ((s.filtered == nullptr && e.matrix_bytes > 0) || (paths[n] == nullptr && path_bytes > 0))
      return fault(ORVANEL_ERR_NULL, n);
    if (!aligned_for(paths[n], alignof(std::int32_t))) return fault(ORVANEL_ERR_ARGUMENT, n);
    if (const Fault f = check_steps(m, s, n); failed(f)) return f;
    if (any_meets({{paths[n], path_bytes}}, {in.matrix, in.classes, in.restarts, m.initial, m.transition}))
      return fault(ORVANEL_ERR_OVERLAP, n);
  }
  return find_shared([&](const auto& add) {
    add_call_arrays(add, model, m, options, where);
    add(0, sequence_structs, -1, false);
    // The pointers are only read; what is written is the memory they point to, added for each
    // sequence as kind 4.
    add(0, path_pointers, -1, false);
    for (std::int64_t n = 0; n < count; ++n) {
      const orvanel_sequence& s = sequences[n];
      const SequenceExtent e = sequence_extent(m, s);
      add_step_inputs(add, step_inputs(m, s, e, s.filtered), n);
      add(4, {paths[n], static_cast<std::size_t>(samples) * e.step_bytes}, n, true);
    }
  });
}

// One sum of ORVANEL_EXACT_WORDS words gives one double, so the element size passed for `exact` is
// that of a whole sum. Rounding in place is refused; with count = 0 both arrays may be null.
Fault check_exact_round(const std::int64_t* exact, std::int64_t count, const double* out) {
  Extent sums, rounded;
  if (const Fault f = check_count(exact, count, ORVANEL_EXACT_WORDS * sizeof(std::int64_t), alignof(std::int64_t), &sums);
      failed(f))
    return f;
  if (const Fault f = check_count(out, count, &rounded); failed(f)) return f;
  return rounded.meets(sums) ? fault(ORVANEL_ERR_OVERLAP) : Fault{};
}

}  // namespace orvanel::ext

// ------------------------------------------------------------ emission families

namespace orvanel::ext {

// The family decides how many parameters there are, so sizes() has to succeed before their array
// can be measured. K is the number of states the emission is to serve.
Fault check_emission(const orvanel_emission* emission, std::int64_t K, EmissionExtent* extent) {
  if (emission == nullptr) return fault(ORVANEL_ERR_NULL);
  if (!aligned_for(emission, alignof(orvanel_emission))) return fault(ORVANEL_ERR_ARGUMENT);
  std::int64_t parameters = 0;
  if (const std::int32_t code = families::sizes(*emission, K, &parameters, nullptr); code != ORVANEL_OK)
    return fault(code);
  if (const Fault f = check_count(emission->parameters, parameters, &extent->parameters); failed(f)) return f;
  // The floor, which only the Gaussian families read, may be null.
  const bool gaussian = emission->family == ORVANEL_GAUSSIAN_DIAGONAL || emission->family == ORVANEL_GAUSSIAN_FULL;
  // Cleared first, so that callers can pass the floor on as an extent that meets nothing when it
  // is null or the family does not read it.
  extent->floor = {};
  if (gaussian && emission->variance_floor != nullptr)
    return check_count(emission->variance_floor, emission->dimensions, &extent->floor);
  return {};
}

Fault check_emission_sizes(const orvanel_emission* emission, std::int64_t K, const std::int64_t* parameters,
                           const std::int64_t* statistics) {
  if (emission == nullptr || parameters == nullptr || statistics == nullptr) return fault(ORVANEL_ERR_NULL);
  if (!aligned_for(emission, alignof(orvanel_emission)) || !aligned_for(parameters, alignof(std::int64_t)) ||
      !aligned_for(statistics, alignof(std::int64_t)))
    return fault(ORVANEL_ERR_ARGUMENT);
  // Both results are passed as null: this validates the request without writing the caller's
  // numbers. The code is wrapped as it comes, ORVANEL_OK included.
  return fault(families::sizes(*emission, K, nullptr, nullptr));
}

// Tests that need only sizes and addresses come first, then the family is prepared, and the
// observations are read last. On success *family holds the prepared family for the caller to use
// and own.
Fault check_log_densities(const orvanel_emission* emission, std::int64_t K, const double* observations,
                          std::int64_t steps, const double* log_densities, const orvanel_options* options,
                          const orvanel_location* where, std::unique_ptr<families::Family>* family) {
  if (const Fault f = check_location(where); failed(f)) return f;
  if (location_meets(where, {{emission, sizeof(orvanel_emission)}, {options, sizeof(orvanel_options)}}))
    return location_shared();
  if (!aligned_for(options, alignof(orvanel_options)) ||
      (options != nullptr && (!aligned_for(const_cast<const int*>(options->cancel), alignof(int)) ||
                              options->threads < 0 || options->flags != 0 || !reserved_zero(options->reserved))))
    return fault(ORVANEL_ERR_ARGUMENT);
  EmissionExtent e;
  if (const Fault f = check_emission(emission, K, &e); failed(f)) return f;
  std::int64_t cells = 0, rows = 0;
  // For 5 steps, 2 dimensions and K = 3 this gives 10 observations to read and 15 densities to
  // write. Zero steps are accepted.
  if (steps < 0 || __builtin_mul_overflow(steps, emission->dimensions, &cells) ||
      __builtin_mul_overflow(steps, K, &rows))
    return fault(ORVANEL_ERR_SIZE);
  Extent in, out;
  if (const Fault f = check_count(observations, cells, &in); failed(f)) return f;
  if (const Fault f = check_count(log_densities, rows, &out); failed(f)) return f;
  if (location_meets(where, {e.parameters, e.floor, in, out})) return location_shared();
  if (any_meets({out}, {{emission, sizeof(orvanel_emission)}, {options, sizeof(orvanel_options)}, e.parameters, e.floor,
                        in}))
    return fault(ORVANEL_ERR_OVERLAP);
  if (const std::int32_t code = families::prepare(*emission, K, family); code != ORVANEL_OK) return fault(code);
  // A negative result means that no step was refused. The family is already set when this fails,
  // so a caller must go by the returned fault and not by the pointer.
  if (const std::int64_t t = (*family)->first_outside(observations, 0, steps); t >= 0)
    return fault(ORVANEL_ERR_ARGUMENT, -1, t);
  return {};
}

}  // namespace orvanel::ext

// ------------------------------------------------------------ one iteration of EM

namespace orvanel::ext {
namespace {

// A sequence of observations as the checks of a smoothed sequence see its steps, classes
// and restarts, its Tau the only matrix.
orvanel_sequence as_sequence(const orvanel_observed& o) {
  orvanel_sequence s{};
  s.steps = o.steps;
  s.classes = o.classes;
  s.restarts = o.restarts;
  s.smoothed = o.smoothed;
  std::copy(std::begin(o.reserved), std::end(o.reserved), std::begin(s.reserved));
  return s;
}

// The arrays a sequence of observations reads.
struct ObservedInputs {
  Extent observations, known;
  StepInputs steps;
};
// The products are not tested here, so check_size and the test of T*D must come first. The null
// matrix takes no part in overlap tests, as the observations stand in its place.
ObservedInputs observed_inputs(const ModelExtent& m, const orvanel_observed& o, const SequenceExtent& se,
                               std::int64_t D) {
  const auto T = static_cast<std::size_t>(o.steps);
  return {{o.observations, T * static_cast<std::size_t>(D) * sizeof(double)},
          {o.known, o.known != nullptr ? se.step_bytes : 0},
          step_inputs(m, as_sequence(o), se, nullptr)};
}

}  // namespace

// Arrays of the whole call are settled before the loop, then each sequence against them, and last
// the sequences against each other. Null weights are accepted, and so are null `exact` and
// `smoothed` arrays.
Fault check_em_statistics(const orvanel_model* model, const orvanel_emission* emission,
                          const orvanel_observed* sequences, std::int64_t count, const double* weights,
                          const orvanel_options* options, const orvanel_statistics* statistics,
                          const orvanel_location* where) {
  if (const Fault f = check_location(where); failed(f)) return f;
  const Extent statistics_struct{statistics, sizeof(orvanel_statistics)};
  if (location_meets(where, {{model, sizeof(orvanel_model)},
                             {options, sizeof(orvanel_options)},
                             {emission, sizeof(orvanel_emission)},
                             statistics_struct}))
    return location_shared();
  ModelExtent m;
  if (const Fault f = check_model(model, options, &m); failed(f)) return f;
  if (options != nullptr && options->flags != 0) return fault(ORVANEL_ERR_ARGUMENT);
  EmissionExtent e;
  if (const Fault f = check_emission(emission, m.K, &e); failed(f)) return f;
  const std::int64_t D = emission->dimensions;
  std::int64_t statistic_count = 0;
  // The returned code can be ignored: check_emission has just had ORVANEL_OK for the same emission
  // and K. This call only fetches the number of statistics.
  families::sizes(*emission, m.K, nullptr, &statistic_count);
  Extent structs, weight_extent;
  if (const Fault f = check_count(sequences, count, &structs); failed(f)) return f;
  if (weights != nullptr)
    if (const Fault f = check_count(weights, count, &weight_extent); failed(f)) return f;
  if (statistics == nullptr) return fault(ORVANEL_ERR_NULL);
  if (!aligned_for(statistics, alignof(orvanel_statistics)) || !reserved_zero(statistics->reserved))
    return fault(ORVANEL_ERR_ARGUMENT);
  const std::size_t K = static_cast<std::size_t>(m.K), M = static_cast<std::size_t>(m.M);
  const StatisticLayout layout{K, M, static_cast<std::size_t>(statistic_count)};
  std::size_t exact_bytes = 0;
  // Each statistic takes ORVANEL_EXACT_WORDS words in exact form, far more than its double, so
  // this size needs its own overflow test.
  if (__builtin_mul_overflow(layout.size(), ORVANEL_EXACT_WORDS * sizeof(std::int64_t), &exact_bytes) ||
      exact_bytes > static_cast<std::size_t>(PTRDIFF_MAX))
    return fault(ORVANEL_ERR_SIZE);
  const Extent outputs[] = {{statistics->transitions, m.transition.bytes},
                            {statistics->initial, K * M * sizeof(double)},
                            {statistics->occupancy, K * sizeof(double)},
                            {statistics->emission, static_cast<std::size_t>(statistic_count) * sizeof(double)}};
  const Extent exact{statistics->exact, exact_bytes};
  for (const Extent& x : outputs)
    if (x.data == nullptr && x.bytes > 0) return fault(ORVANEL_ERR_NULL);
  for (const Extent& x : outputs)
    if (!aligned_for(x.data, alignof(double))) return fault(ORVANEL_ERR_ARGUMENT);
  if (!aligned_for(exact.data, alignof(std::int64_t))) return fault(ORVANEL_ERR_ARGUMENT);
  if (location_meets(where, {m.initial, m.transition, e.parameters, e.floor, structs, weight_extent, exact}))
    return location_shared();
  // The list refers to an array that lives as long as this named variable. Assigning another
  // braced list to it later would leave it dangling.
  const std::initializer_list<Extent> call_inputs = {m.initial, m.transition, e.parameters, e.floor, weight_extent};
  if (any_meets({outputs[0], outputs[1], outputs[2], outputs[3], exact}, call_inputs))
    return fault(ORVANEL_ERR_OVERLAP);

  for (std::int64_t n = 0; n < count; ++n) {
    const orvanel_observed& o = sequences[n];
    const orvanel_sequence s = as_sequence(o);
    SequenceExtent se;
    if (const Fault f = check_size(m, s, n, &se); failed(f)) return f;
    std::size_t cells = 0;
    Extent observations, known;
    // The upper limit makes the cast to a signed count below valid; check_count then tests the
    // size in bytes.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(o.steps), static_cast<std::uint64_t>(D), &cells) ||
        cells > static_cast<std::size_t>(INT64_MAX))
      return fault(ORVANEL_ERR_SIZE, n);
    if (const Fault f = check_count(o.observations, static_cast<std::int64_t>(cells), &observations); failed(f))
      return fault(f.code, n);
    if (const Fault f = check_count(o.known, o.known != nullptr ? o.steps : 0, &known); failed(f))
      return fault(f.code, n);
    const ObservedInputs in = observed_inputs(m, o, se, D);
    if (location_meets(where, {in.observations, in.steps.classes, in.steps.restarts, in.known}))
      return location_shared();
    if (const Fault f = check_steps(m, s, n); failed(f)) return f;
    if (o.known != nullptr)
      for (std::int64_t t = 0; t < o.steps; ++t)
        if (o.known[t] < -1 || o.known[t] >= m.K) return fault(ORVANEL_ERR_ARGUMENT, n, t);
    // Written as a negated conjunction so that NaN is refused along with infinities and negative
    // weights. A weight of 0 passes.
    if (weights != nullptr && !(std::isfinite(weights[n]) && weights[n] >= 0.0)) return fault(ORVANEL_ERR_ARGUMENT, n);
    const Extent smoothed{o.smoothed, se.matrix_bytes};
    // smoothed is an output in the first test and stands among the inputs in the second. That
    // compares it with the call's outputs without repeating their comparison with each other,
    // already done before the loop.
    if (any_meets({smoothed}, {in.observations, in.steps.classes, in.steps.restarts, in.known, m.initial,
                               m.transition, e.parameters, e.floor, weight_extent}) ||
        any_meets({outputs[0], outputs[1], outputs[2], outputs[3], exact},
                  {in.observations, in.steps.classes, in.steps.restarts, in.known, smoothed}))
      return fault(ORVANEL_ERR_OVERLAP, n);
  }
  return find_shared([&](const auto& add) {
    add_call_arrays(add, model, m, options, where);
    add(0, structs, -1, true);  // the results are written into the structs
    add(0, {emission, sizeof(orvanel_emission)}, -1, false);
    add(0, e.parameters, -1, false);
    add(0, e.floor, -1, false);
    add(0, weight_extent, -1, false);
    add(0, statistics_struct, -1, true);  // its log-likelihood is written there
    for (const Extent& x : outputs) add(0, x, -1, true);
    add(0, exact, -1, true);
    for (std::int64_t n = 0; n < count; ++n) {
      const orvanel_observed& o = sequences[n];
      const SequenceExtent se = sequence_extent(m, as_sequence(o));
      const ObservedInputs in = observed_inputs(m, o, se, D);
      add(1, in.observations, n, false);
      add(2, in.steps.classes, n, false);
      add(3, in.steps.restarts, n, false);
      add(4, in.known, n, false);
      add(5, {o.smoothed, se.matrix_bytes}, n, true);
    }
  });
}

// With no sequences there is only a short, fixed set of arrays, so a single any_meets does the
// work that the other checks leave to find_shared. There is no location either, and the model is
// checked without options.
Fault check_em_maximise(const orvanel_model* model, const orvanel_emission* emission,
                        const orvanel_statistics* statistics, std::uint32_t fixed, const double* initial,
                        const double* transition, const double* parameters, const orvanel_report* report) {
  ModelExtent m;
  if (const Fault f = check_model(model, nullptr, &m); failed(f)) return f;
  EmissionExtent e;
  if (const Fault f = check_emission(emission, m.K, &e); failed(f)) return f;
  std::int64_t statistic_count = 0;
  families::sizes(*emission, m.K, nullptr, &statistic_count);
  if (statistics == nullptr) return fault(ORVANEL_ERR_NULL);
  if (!aligned_for(statistics, alignof(orvanel_statistics)) || !reserved_zero(statistics->reserved) ||
      (fixed & ~(ORVANEL_FIX_INITIAL | ORVANEL_FIX_TRANSITION | ORVANEL_FIX_EMISSION)) != 0)
    return fault(ORVANEL_ERR_ARGUMENT);
  const std::size_t K = static_cast<std::size_t>(m.K), M = static_cast<std::size_t>(m.M);
  const Extent inputs[] = {{statistics->transitions, m.transition.bytes},
                           {statistics->initial, K * M * sizeof(double)},
                           {statistics->occupancy, K * sizeof(double)},
                           {statistics->emission, static_cast<std::size_t>(statistic_count) * sizeof(double)}};
  // Each output has the size of the input it replaces, but must not lie over it: updating the
  // model in place is refused as an overlap.
  const Extent outputs[] = {{initial, m.initial.bytes}, {transition, m.transition.bytes},
                            {parameters, e.parameters.bytes}};
  // Null and alignment are tested array by array, so with several faults the first array in this
  // list decides the code.
  for (const Extent& x : {inputs[0], inputs[1], inputs[2], inputs[3], outputs[0], outputs[1], outputs[2]}) {
    if (x.data == nullptr && x.bytes > 0) return fault(ORVANEL_ERR_NULL);
    if (!aligned_for(x.data, alignof(double))) return fault(ORVANEL_ERR_ARGUMENT);
  }
  // Left empty when there is no report, so that they meet nothing below.
  Extent report_struct, flags[3];
  if (report != nullptr) {
    if (!aligned_for(report, alignof(orvanel_report)) || !reserved_zero(report->reserved))
      return fault(ORVANEL_ERR_ARGUMENT);
    report_struct = {report, sizeof(orvanel_report)};
    const std::int32_t* arrays[] = {report->initial_kept, report->transition_kept, report->floored};
    // Entries for initial_kept, transition_kept and floored in that order: with K = 3 and M = 2
    // they are 2, 6 and 3, or 8, 24 and 12 bytes. Each array may be null by itself.
    const std::size_t counts[] = {M, K * M, K};
    for (int x = 0; x < 3; ++x) {
      if (!aligned_for(arrays[x], alignof(std::int32_t))) return fault(ORVANEL_ERR_ARGUMENT);
      flags[x] = {arrays[x], counts[x] * sizeof(std::int32_t)};
    }
  }
  if (any_meets({outputs[0], outputs[1], outputs[2], report_struct, flags[0], flags[1], flags[2]},
                {{model, sizeof(orvanel_model)}, m.initial, m.transition, {emission, sizeof(orvanel_emission)},
                 e.parameters, e.floor, {statistics, sizeof(orvanel_statistics)}, inputs[0], inputs[1], inputs[2],
                 inputs[3]}))
    return fault(ORVANEL_ERR_OVERLAP);
  return {};
}

}  // namespace orvanel::ext
