// The M-step: the chain's closed forms from the expected counts, then the family's own.
// A column or row without counts (a class never seen, a state never left) has nothing to
// estimate it from and keeps its value; a zero of the chain has no counts and stays zero.
#include <algorithm>

#include "ext/check.hpp"
#include "ext/em.hpp"

namespace orvanel::ext {
namespace {

// to[x*stride] = counts[x*stride] / the sum of those where from[x*stride] is not a zero
// (ascending, from +0.0) for x < K, and a zero stays; where the sum is zero, to[x*stride]
// = from[x*stride]: true then.
bool normalise(const double* counts, const double* from, double* to, std::size_t K, std::size_t stride) {
  double sum = 0.0;
  for (std::size_t x = 0; x < K; ++x)
    if (from[x * stride] != 0.0) sum += counts[x * stride];
  const bool kept = sum == 0.0;
  for (std::size_t x = 0; x < K; ++x)
    to[x * stride] = kept || from[x * stride] == 0.0 ? from[x * stride] : counts[x * stride] / sum;
  return kept;
}

}  // namespace

std::int32_t run_em_maximise(const orvanel_model& model, const orvanel_emission& emission,
                             const families::Family& family, const orvanel_statistics& statistics, std::uint32_t fixed,
                             double* initial, double* transition, double* parameters, orvanel_report* report) {
  const Model m = checked_model(model, nullptr);
  const std::size_t K = static_cast<std::size_t>(m.K), M = static_cast<std::size_t>(m.M);
  const bool fix_emission = (fixed & ORVANEL_FIX_EMISSION) != 0;
  if (report != nullptr) report->empty_state = -1;
  if (!fix_emission)
    for (std::size_t k = 0; k < K; ++k)
      if (!(statistics.occupancy[k] >= ORVANEL_EMPTY_OCCUPANCY)) {
        if (report != nullptr) report->empty_state = static_cast<std::int64_t>(k);
        return ORVANEL_ERR_EMPTY_STATE;
      }

  for (std::size_t c = 0; c < M; ++c) {
    const bool kept = (fixed & ORVANEL_FIX_INITIAL) != 0
                          ? (std::copy(m.init + c * K, m.init + (c + 1) * K, initial + c * K), false)
                          : normalise(statistics.initial + c * K, m.init + c * K, initial + c * K, K, 1);
    if (report != nullptr && report->initial_kept != nullptr) report->initial_kept[c] = kept;
  }
  // Row i of class c: i + (c*K + j)*K for j < K, K apart.
  for (std::size_t c = 0; c < M; ++c)
    for (std::size_t i = 0; i < K; ++i) {
      const std::size_t first = i + c * K * K;
      bool kept = false;
      if ((fixed & ORVANEL_FIX_TRANSITION) != 0)
        for (std::size_t j = 0; j < K; ++j) transition[first + j * K] = m.A[first + j * K];
      else
        kept = normalise(statistics.transitions + first, m.A + first, transition + first, K, K);
      if (report != nullptr && report->transition_kept != nullptr) report->transition_kept[c * K + i] = kept;
    }

  if (report != nullptr && report->floored != nullptr) std::fill(report->floored, report->floored + K, 0);
  if (fix_emission)
    std::copy(emission.parameters, emission.parameters + family.parameter_count(), parameters);
  else
    family.maximise(statistics.emission, parameters, report != nullptr ? report->floored : nullptr);
  return ORVANEL_OK;
}

}  // namespace orvanel::ext
