// Log-likelihoods into likelihoods, one step's row at a time: the row shifted by its
// largest finite entry m before exponentiation, so that the largest becomes exp(0) = 1
// and logs far below the smallest double's log still give the right ratios. A row with
// no finite entry keeps m = 0: all -infinity gives +0.0 throughout, a zero normaliser.
// The exponential is the library's own, so that the rows have the same bits everywhere.
#pragma once

#include <cmath>
#include <cstddef>

#include "ext/exponential.hpp"
#include "ext/logarithm.hpp"

namespace orvanel::ext {
namespace {

// Exponentiates the K entries x[0], x[stride], ... in place; returns the shift m.
inline double exponentiate_row(double* x, int K, std::size_t stride) {
  double m = 0.0;
  bool finite = false;
  for (int k = 0; k < K; ++k) {
    const double v = x[k * stride];
    if (std::isfinite(v) && (!finite || v > m)) m = v, finite = true;
  }
  // Two entries at a time: the one-lane exponential costs as much as two lanes.
  typedef double Two __attribute__((vector_size(2 * sizeof(double))));
  int k = 0;
  for (; k + 2 <= K; k += 2) {
    const Two y = exponential(Two{x[k * stride], x[(k + 1) * stride]} - m);
    x[k * stride] = y[0], x[(k + 1) * stride] = y[1];
  }
  if (k < K) x[k * stride] = exponential(x[k * stride] - m);
  return m;
}

// The rows of a vector's lanes at once, lane l's entries at x[l], x[stride + l], ...:
// each lane as exponentiate_row, with the same bits; returns the shifts.
template <class V>
V exponentiate_rows(double* x, int K, std::size_t stride) {
  typedef double Unaligned __attribute__((vector_size(sizeof(V)), aligned(alignof(double)), may_alias));
  using I = decltype(V{} < V{});
  V m = V{} + 0.0;
  I finite = I{};
  for (int k = 0; k < K; ++k) {
    const V v = *reinterpret_cast<const Unaligned*>(x + k * stride);
    const I larger = (v - v == 0.0) & (~finite | (v > m));
    m = larger ? v : m;
    finite |= larger;
  }
  for (int k = 0; k < K; ++k) {
    const V v = *reinterpret_cast<const Unaligned*>(x + k * stride);
    *reinterpret_cast<Unaligned*>(x + k * stride) = exponential(v - m);
  }
  return m;
}

// A step's term of a log-likelihood or log-weight: log(c) with the library's own
// logarithm, plus the shift in log space; of one step, or of a vector of steps. Of
// internal linkage, as its vector twins compiled for different instruction sets must be.
template <class X>
X log_term(X c, bool logs, X shift) {
  return logs ? natural_log(c) + shift : natural_log(c);
}

}  // namespace

}  // namespace orvanel::ext
