/*
 * Decides whether a call's model, options and sequences can be computed on, and returns the first
 * broken rule as a Fault with its code and, where one applies, its sequence and step. check_model
 * has to run first, because the variant, K and M it stores drive the later checks. check_size then
 * turns a sequence's length into byte counts, check_steps reads its step arrays, and the overlap
 * test uses those byte counts. check_call runs this chain over a batch.
 */
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "ext/call.hpp"

namespace orvanel::ext {
namespace {

// count elements of `bytes` each fit the address space.
bool addressable(std::int64_t count, std::size_t bytes, std::size_t* total) {
  // The sign test comes first because a negative count would become a huge unsigned one. *total is
  // a usable size only when this returns true.
  return count >= 0 && !__builtin_mul_overflow(static_cast<std::uint64_t>(count), bytes, total);
}

Fault fault(std::int32_t code, std::int64_t sequence = -1, std::int64_t step = -1) { return {code, sequence, step}; }

}  // namespace

bool Extent::meets(const Extent& other) const {
  if (data == nullptr || other.data == nullptr || bytes == 0 || other.bytes == 0) return false;
  // Addresses are compared as integers because the order of pointers into unrelated arrays is
  // unspecified. The ranges are half-open: 8 bytes at 100 and 8 at 108 give 100 < 116 but not 108
  // < 108, so neighbours do not meet.
  const auto a = reinterpret_cast<std::uintptr_t>(data), b = reinterpret_cast<std::uintptr_t>(other.data);
  return a < b + other.bytes && b < a + bytes;
}

bool any_meets(std::initializer_list<Extent> outputs, std::initializer_list<Extent> inputs) {
  for (const Extent* x = outputs.begin(); x != outputs.end(); ++x) {
    // Starting at x + 1 tests each pair of outputs once. Inputs are not compared with one another,
    // so they may share memory.
    for (const Extent* y = x + 1; y != outputs.end(); ++y)
      if (x->meets(*y)) return true;
    for (const Extent& y : inputs)
      if (x->meets(y)) return true;
  }
  return false;
}

Fault check_model(const orvanel_model* model, const orvanel_options* options, ModelExtent* extent) {
  if (model == nullptr) return fault(ORVANEL_ERR_NULL);
  if (options != nullptr && (options->threads < 0 || (options->flags & ~(ORVANEL_LOG_LIKELIHOODS | ORVANEL_ROW_MAJOR_LIKELIHOODS)) != 0))
    return fault(ORVANEL_ERR_ARGUMENT);
  const std::int32_t variant = model->variant;
  if (variant != ORVANEL_HOMOGENEOUS && variant != ORVANEL_ANNOTATED && variant != ORVANEL_RESTARTING)
    return fault(ORVANEL_ERR_ARGUMENT);
  const bool annotated = variant != ORVANEL_HOMOGENEOUS;
  // A homogeneous chain counts as one class, whatever model->classes holds.
  const std::int64_t K = model->states, M = annotated ? model->classes : 1;
  std::size_t initial_bytes = 0, transition_bytes = 0, block_cells = 0;
  // K*M is a 32-bit quantity for the drivers, whose results these are.
  if (K < 0 || K > INT32_MAX || M < 1 || M > INT32_MAX || K * M > INT32_MAX) return fault(ORVANEL_ERR_SIZE);
  // K = 3 and M = 2 give 48 initial bytes and 3*6 = 18 transition cells, 144 bytes. With K =
  // INT32_MAX and M = 1 the cells still fit but their bytes overflow.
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
  // A cell count of 2^63 or more turns negative in the cast and is refused by its sign. T = 5 with
  // K = 3 gives 120 matrix bytes and 20 step bytes.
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
  // Restarts belong to transitions, so a single step needs none.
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
  // T steps have T - 1 transitions: T = 5 gives 16 bytes. check_size has refused T < 1, so the
  // subtraction cannot wrap.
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
                 const orvanel_options* options) {
  ModelExtent m;
  if (const Fault f = check_model(model, options, &m); f.code != ORVANEL_OK) return f;
  if (count < 0) return fault(ORVANEL_ERR_SIZE);
  if (count > 0 && sequences == nullptr) return fault(ORVANEL_ERR_NULL);

  for (std::int64_t n = 0; n < count; ++n) {
    const orvanel_sequence& s = sequences[n];
    SequenceExtent e;
    if (const Fault f = check_size(m, s, n, &e); f.code != ORVANEL_OK) return f;
    const std::size_t bytes = e.matrix_bytes;
    // predicted and smoothed are given together or both left null. With K = 0 the matrices are
    // empty and may be null.
    if ((s.likelihoods == nullptr && bytes > 0) || (s.filtered == nullptr && bytes > 0) ||
        ((s.predicted == nullptr) != (s.smoothed == nullptr)))
      return fault(ORVANEL_ERR_NULL, n);
    if (const Fault f = check_steps(m, s, n); f.code != ORVANEL_OK) return f;
    if (any_meets({{s.filtered, bytes}, {s.predicted, bytes}, {s.smoothed, bytes}},
                  {{s.likelihoods, bytes}, classes_extent(m, s, e), restarts_extent(m, s, e), m.initial, m.transition}))
      return fault(ORVANEL_ERR_OVERLAP, n);
  }
  return {};
}

}  // namespace orvanel::ext
