#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>

#include "ext/call.hpp"

namespace orvanel::ext {
namespace {

// count elements of `bytes` each fit the address space: no object spans more bytes than
// a difference of pointers counts.
bool addressable(std::int64_t count, std::size_t bytes, std::size_t* total) {
  return count >= 0 && !__builtin_mul_overflow(static_cast<std::uint64_t>(count), bytes, total) &&
         *total <= static_cast<std::size_t>(PTRDIFF_MAX);
}

Fault fault(std::int32_t code, std::int64_t sequence = -1, std::int64_t step = -1) { return {code, sequence, step}; }

}  // namespace

bool Extent::meets(const Extent& other) const {
  if (data == nullptr || other.data == nullptr || bytes == 0 || other.bytes == 0) return false;
  const auto a = reinterpret_cast<std::uintptr_t>(data), b = reinterpret_cast<std::uintptr_t>(other.data);
  return a < b + other.bytes && b < a + bytes;
}

bool any_meets(std::initializer_list<Extent> outputs, std::initializer_list<Extent> inputs) {
  for (const Extent* x = outputs.begin(); x != outputs.end(); ++x) {
    for (const Extent* y = x + 1; y != outputs.end(); ++y)
      if (x->meets(*y)) return true;
    for (const Extent& y : inputs)
      if (x->meets(y)) return true;
  }
  return false;
}

bool Arrays::reserve(std::size_t count) {
  try {
    spans_.reserve(count);
  } catch (const std::exception&) {  // std::bad_alloc, or std::length_error past the vector's size
    return false;
  }
  return true;
}

void Arrays::add(const Extent& array, std::int64_t sequence, bool written) {
  if (array.data == nullptr || array.bytes == 0) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(array.data);
  std::uintptr_t end = 0;
  if (__builtin_add_overflow(begin, array.bytes, &end)) {
    if (size_.code == ORVANEL_OK) size_ = fault(ORVANEL_ERR_SIZE, sequence < 0 ? -1 : sequence);
    return;
  }
  spans_.push_back({begin, end, sequence, written});  // within the room reserved
}

void Arrays::add_error(const orvanel_error* error) { add({error, sizeof(orvanel_error)}, kError, true); }

Fault Arrays::check() {
  if (size_.code != ORVANEL_OK) return size_;
  std::sort(spans_.begin(), spans_.end(), [](const Span& x, const Span& y) { return x.begin < y.begin; });
  // In address order, the arrays met so far that reach furthest: any one, and any written
  // one. An array meets an earlier one exactly when that one's end passes its beginning.
  const Span *furthest = nullptr, *furthest_written = nullptr;
  for (const Span& x : spans_) {
    const Span* met = x.written ? furthest : furthest_written;
    if (met != nullptr && met->end > x.begin) {
      if (x.sequence == kError || met->sequence == kError) return {ORVANEL_ERR_OVERLAP, -1, -1, false};
      return fault(ORVANEL_ERR_OVERLAP, std::max(x.sequence, met->sequence));
    }
    if (furthest == nullptr || x.end > furthest->end) furthest = &x;
    if (x.written && (furthest_written == nullptr || x.end > furthest_written->end)) furthest_written = &x;
  }
  return {};
}

Fault check_count(const void* array, std::int64_t count, std::size_t bytes, Extent* extent) {
  if (count < 0 || !addressable(count, bytes, &extent->bytes)) return fault(ORVANEL_ERR_SIZE);
  if (count > 0 && array == nullptr) return fault(ORVANEL_ERR_NULL);
  extent->data = array;
  return {};
}

bool add_call(Arrays& arrays, const orvanel_model* model, const ModelExtent& m, const orvanel_options* options,
              const orvanel_error* error, std::int64_t count, int per_sequence, int more) {
  // count fits the address space in structs of more than per_sequence bytes: no overflow.
  if (!arrays.reserve(static_cast<std::size_t>(count) * per_sequence + 5 + more)) return false;
  arrays.add({model, sizeof(orvanel_model)}, -1, false);
  arrays.add(m.initial, -1, false);
  arrays.add(m.transition, -1, false);
  arrays.add({options, sizeof(orvanel_options)}, -1, false);
  arrays.add_error(error);
  return true;
}

Fault check_model(const orvanel_model* model, const orvanel_options* options, ModelExtent* extent) {
  if (model == nullptr) return fault(ORVANEL_ERR_NULL);
  if (options != nullptr && (options->threads < 0 || (options->flags & ~(ORVANEL_LOG_LIKELIHOODS | ORVANEL_ROW_MAJOR_LIKELIHOODS)) != 0))
    return fault(ORVANEL_ERR_ARGUMENT);
  const std::int32_t variant = model->variant;
  if (variant != ORVANEL_HOMOGENEOUS && variant != ORVANEL_ANNOTATED && variant != ORVANEL_RESTARTING)
    return fault(ORVANEL_ERR_ARGUMENT);
  const bool annotated = variant != ORVANEL_HOMOGENEOUS;
  const std::int64_t K = model->states, M = annotated ? model->classes : 1;
  std::size_t initial_bytes = 0, transition_bytes = 0, block_cells = 0;
  // K*M is a 32-bit quantity for the drivers, whose results these are.
  if (K < 0 || K > INT32_MAX || M < 1 || M > INT32_MAX || K * M > INT32_MAX) return fault(ORVANEL_ERR_SIZE);
  if (!addressable(K * M, sizeof(double), &initial_bytes) || !addressable(K, K * M, &block_cells) ||
      !addressable(static_cast<std::int64_t>(block_cells), sizeof(double), &transition_bytes))
    return fault(ORVANEL_ERR_SIZE);
  if ((model->initial == nullptr && initial_bytes > 0) || (model->transition == nullptr && transition_bytes > 0))
    return fault(ORVANEL_ERR_NULL);
  *extent = {variant, K, M, {model->initial, initial_bytes}, {model->transition, transition_bytes}};
  return {};
}

Fault check_size(const ModelExtent& model, const orvanel_sequence& s, std::int64_t n, SequenceExtent* extent) {
  const std::int64_t T = s.steps;
  std::size_t cells = 0;
  if (T < 1 || !addressable(T, static_cast<std::size_t>(model.K), &cells) ||
      !addressable(static_cast<std::int64_t>(cells), sizeof(double), &extent->matrix_bytes) ||
      !addressable(T, sizeof(std::int32_t), &extent->step_bytes))
    return fault(ORVANEL_ERR_SIZE, n);
  return {};
}

Fault check_steps(const ModelExtent& model, const orvanel_sequence& s, std::int64_t n) {
  const bool annotated = model.variant != ORVANEL_HOMOGENEOUS;
  const std::int64_t T = s.steps;
  if (annotated && s.classes == nullptr) return fault(ORVANEL_ERR_NULL, n);
  if (model.variant == ORVANEL_RESTARTING && s.restarts == nullptr && T >= 2) return fault(ORVANEL_ERR_NULL, n);
  if (annotated)
    for (std::int64_t t = 0; t < T; ++t)
      if (s.classes[t] < 1 || s.classes[t] > model.M) return fault(ORVANEL_ERR_CLASS, n, t);
  return {};
}

Extent classes_extent(const ModelExtent& model, const orvanel_sequence& s, const SequenceExtent& extent) {
  return {model.variant != ORVANEL_HOMOGENEOUS ? s.classes : nullptr, extent.step_bytes};
}

Extent restarts_extent(const ModelExtent& model, const orvanel_sequence& s, const SequenceExtent& extent) {
  const bool restarting = model.variant == ORVANEL_RESTARTING;
  return {restarting ? s.restarts : nullptr, restarting ? extent.step_bytes - sizeof(std::int32_t) : 0};
}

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

Fault check_call(const orvanel_model* model, const orvanel_sequence* sequences, std::int64_t count,
                 const orvanel_options* options, const orvanel_error* error) {
  ModelExtent m;
  if (const Fault f = check_model(model, options, &m); f.code != ORVANEL_OK) return f;
  Extent structs;
  if (const Fault f = check_count(sequences, count, sizeof(orvanel_sequence), &structs); f.code != ORVANEL_OK) return f;
  Arrays arrays;
  if (!add_call(arrays, model, m, options, error, count, 6, 1)) return fault(ORVANEL_ERR_NO_MEMORY);
  arrays.add(structs, -1, true);  // the results are written into the structs

  for (std::int64_t n = 0; n < count; ++n) {
    const orvanel_sequence& s = sequences[n];
    SequenceExtent e;
    if (const Fault f = check_size(m, s, n, &e); f.code != ORVANEL_OK) return f;
    const std::size_t bytes = e.matrix_bytes;
    if ((s.likelihoods == nullptr && bytes > 0) || (s.filtered == nullptr && bytes > 0) ||
        ((s.predicted == nullptr) != (s.smoothed == nullptr)))
      return fault(ORVANEL_ERR_NULL, n);
    if (const Fault f = check_steps(m, s, n); f.code != ORVANEL_OK) return f;
    const Extent inputs[] = {{s.likelihoods, bytes}, classes_extent(m, s, e), restarts_extent(m, s, e)};
    if (any_meets({{s.filtered, bytes}, {s.predicted, bytes}, {s.smoothed, bytes}},
                  {inputs[0], inputs[1], inputs[2], m.initial, m.transition}))
      return fault(ORVANEL_ERR_OVERLAP, n);
    for (const Extent& x : inputs) arrays.add(x, n, false);
    for (double* x : {s.filtered, s.predicted, s.smoothed}) arrays.add({x, bytes}, n, true);
  }
  return arrays.check();
}

}  // namespace orvanel::ext
