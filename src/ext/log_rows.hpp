// Log-likelihoods into likelihoods, one step's row at a time: the row shifted by its
// largest finite entry m before exponentiation, so that the largest becomes exp(0) = 1
// and logs far below the smallest double's log still give the right ratios. A row with
// no finite entry keeps m = 0: all -infinity gives +0.0 throughout, a zero normaliser.
#pragma once

#include <cmath>
#include <cstddef>

#include "ext/logarithm.hpp"

namespace orvanel::ext {

// Exponentiates the K entries x[0], x[stride], ... in place; returns the shift m.
inline double exponentiate_row(double* x, int K, std::size_t stride) {
  double m = 0.0;
  bool finite = false;
  for (int k = 0; k < K; ++k) {
    const double v = x[k * stride];
    if (std::isfinite(v) && (!finite || v > m)) m = v, finite = true;
  }
  for (int k = 0; k < K; ++k) x[k * stride] = std::exp(x[k * stride] - m);
  return m;
}

namespace {

// A step's term of a log-likelihood or log-weight: log(c) with the library's own
// logarithm, plus the shift in log space; of one step, or of a vector of steps. Of
// internal linkage, as its vector twins compiled for different instruction sets must be.
template <class X>
X log_term(X c, bool logs, X shift) {
  return logs ? natural_log(c) + shift : natural_log(c);
}

}  // namespace

}  // namespace orvanel::ext
