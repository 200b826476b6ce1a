// The sizes of each family's arrays, and the family chosen and prepared.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>

#include "ext/families/family.hpp"
#include "ext/families/kinds.hpp"

namespace orvanel::ext::families {
namespace {

// a*b (+ c), false when it passes the doubles an address space holds.
bool product(std::int64_t a, std::int64_t b, std::int64_t* out) {
  // Counted in elements rather than bytes, so an array within the cap has a byte size that still
  // fits in ptrdiff_t.
  constexpr std::int64_t kMostDoubles = PTRDIFF_MAX / static_cast<std::int64_t>(sizeof(double));
  // The overflow test must come first: a wrapped product could look small enough to pass the
  // comparison. Only the upper end is checked, so callers pass non-negative factors.
  return !__builtin_mul_overflow(a, b, out) && *out <= kMostDoubles;
}

}  // namespace

std::int32_t sizes(const orvanel_emission& emission, std::int64_t K, std::int64_t* parameters,
                   std::int64_t* statistics) {
  const std::int64_t D = emission.dimensions, S = emission.symbols;
  const bool scalar = emission.family == ORVANEL_CATEGORICAL || emission.family == ORVANEL_POISSON;
  if (emission.family < ORVANEL_CATEGORICAL || emission.family > ORVANEL_BERNOULLI) return ORVANEL_ERR_ARGUMENT;
  // K = 0 is accepted and gives zero sizes.
  if ((scalar ? D != 1 : D < 1) || (emission.family == ORVANEL_CATEGORICAL ? S < 1 : S != 0) || K < 0)
    return ORVANEL_ERR_SIZE;
  for (const std::int64_t r : emission.reserved)
    if (r != 0) return ORVANEL_ERR_ARGUMENT;
  // Per state: parameters p, statistics s.
  std::int64_t p = 0, s = 0, square = 0;
  switch (emission.family) {
    case ORVANEL_CATEGORICAL: p = s = S; break;
    case ORVANEL_POISSON: p = 1, s = 2; break;
    case ORVANEL_GAUSSIAN_DIAGONAL:
      // The larger count is the one tested; once 3*D fits, 2*D cannot overflow.
      if (!product(D, 3, &s)) return ORVANEL_ERR_SIZE;
      p = 2 * D;
      break;
    case ORVANEL_GAUSSIAN_FULL:
      // D*D is tested first, so D + 1 cannot overflow. (D + 1)^2 bounds both counts and is then
      // replaced: for D = 3 the bound is 16, with p = 12 and s = 13.
      if (!product(D, D, &square) || !product(D + 1, D + 1, &s)) return ORVANEL_ERR_SIZE;
      p = D + square;
      s = 1 + D + square;
      break;
    case ORVANEL_BERNOULLI:
      if (!product(D, 2, &s)) return ORVANEL_ERR_SIZE;
      p = D;
      break;
  }
  std::int64_t total_parameters = 0, total_statistics = 0;
  if (!product(K, p, &total_parameters) || !product(K, s, &total_statistics)) return ORVANEL_ERR_SIZE;
  // Outputs are written only on success, and either pointer may be null.
  if (parameters != nullptr) *parameters = total_parameters;
  if (statistics != nullptr) *statistics = total_statistics;
  return ORVANEL_OK;
}

std::int32_t prepare(const orvanel_emission& emission, std::int64_t K, std::unique_ptr<Family>* family) {
  family->reset();
  std::int64_t parameters = 0;
  if (const std::int32_t code = sizes(emission, K, &parameters, nullptr); code != ORVANEL_OK) return code;
  // Null parameters pass only when the count is zero, as with K = 0.
  if (emission.parameters == nullptr && parameters > 0) return ORVANEL_ERR_NULL;
  try {
    switch (emission.family) {
      case ORVANEL_CATEGORICAL: return prepare_categorical(emission, K, family);
      case ORVANEL_POISSON: return prepare_poisson(emission, K, family);
      case ORVANEL_GAUSSIAN_DIAGONAL: return prepare_gaussian_diagonal(emission, K, family);
      case ORVANEL_GAUSSIAN_FULL: return prepare_gaussian_full(emission, K, family);
      // Only Bernoulli gets here, since sizes() has refused values outside the enumerated range.
      default: return prepare_bernoulli(emission, K, family);
    }
  } catch (const std::bad_alloc&) {
    family->reset();
    return ORVANEL_ERR_NO_MEMORY;
  }
}

// NaN passes, as it marks a missing value. The step returned counts from the start of
// observations, not from first: with D = 3, an infinity at i = 7 gives step 2.
std::int64_t first_infinite(const double* observations, std::int64_t D, std::int64_t first, std::int64_t last) {
  for (std::int64_t i = first * D; i < last * D; ++i)
    if (std::isinf(observations[i])) return i / D;
  return -1;
}

// Null means no floor. Zero is refused because the full-covariance M-step divides by the floors'
// square roots.
bool floor_valid(const double* floor, std::int64_t D) {
  if (floor == nullptr) return true;
  for (std::int64_t d = 0; d < D; ++d)
    if (!(std::isfinite(floor[d]) && floor[d] > 0.0)) return false;
  return true;
}

}  // namespace orvanel::ext::families
