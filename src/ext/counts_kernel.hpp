// The row of the expected transition counts, written once over vectors of W lanes, the
// lanes carrying the later states, and compiled once per instruction set
// (counts_kernel_*.cpp). Internal linkage throughout, as in lanes.hpp.
#pragma once

#include <cstddef>

#include "ext/counts.hpp"
#include "ext/lanes.hpp"

namespace orvanel::ext {
namespace {

// xi_t(i, j) = q*F[t][i], q = (w_t(i, j)*Tau[t+1][j]) / G[t+1][j], for a vector of later
// states j: every quotient taken, then the zero rules as selections (q = +0.0 for
// 0/0, and +0.0 for a ruled-out state, F[t][i] = 0, under an infinite q).
template <class V>
V xi_term(V w, V tau, V g, V f) {
  const V numerator = w * tau, quotient = numerator / g, infinity = V{} + __builtin_inf();
  const V q = ((numerator == 0.0) & (g == 0.0)) ? V{} : quotient;
  return ((f == 0.0) & ((q == infinity) | (q == -infinity))) ? V{} : q * f;
}

template <int W>
void count_step(const double* w, const double* tau, const double* g, const double* f, double* sums, int K, int P) {
  using B = Lanes<W, 1>;
  for (int i = 0; i < K; ++i) {
    const double* wi = w + static_cast<std::size_t>(i) * P;
    double* sum = sums + static_cast<std::size_t>(i) * P;
    const typename B::V fi = B::splat(f[i]);
    for (int j = 0; j < P; j += W)
      B::store(sum + j, B::load(sum + j) + xi_term(B::load(wi + j), B::load(tau + j), B::load(g + j), fi));
  }
}

template <int W>
void predicted_row(const double* w, const double* f, double* g, int K, int P) {
  using B = Lanes<W, 1>;
  for (int j = 0; j < P; j += W) {
    typename B::V sum = {};
    for (int i = 0; i < K; ++i) sum += B::load(w + static_cast<std::size_t>(i) * P + j) * B::splat(f[i]);
    B::store(g + j, sum);
  }
}

// r[j] = tau[j]/g[j] in place of g[j] (+0.0 for 0/0), for j < P; true if any is infinite.
template <int W>
bool ratio_row(const double* tau, double* g, int P) {
  using B = Lanes<W, 1>;
  const typename B::V infinity = typename B::V{} + __builtin_inf();
  decltype(infinity == infinity) infinite = {};
  for (int j = 0; j < P; j += W) {
    const typename B::V t = B::load(tau + j), d = B::load(g + j), r = ((t == 0.0) & (d == 0.0)) ? typename B::V{} : t / d;
    infinite |= r == infinity;
    B::store(g + j, r);
  }
  bool any = false;
  for (int l = 0; l < W; ++l) any = any || infinite[l] != 0;
  return any;
}

// sums[i*P + j] += F[t][i]*(w(i, j)*r[j]). A row of F[t][i] = 0 adds +0.0 to sums that
// hold no -0.0, so it is skipped; with no infinite r the product of two finite
// non-negative factors is never NaN, so only rows under an infinite r take the rule
// (w = 0 under an infinite r gives +0.0).
template <int W>
void ratio_step(const double* w, const double* r, const double* f, double* sums, int K, int P, bool infinite) {
  using B = Lanes<W, 1>;
  for (int i = 0; i < K; ++i) {
    if (f[i] == 0.0) continue;
    const double* wi = w + static_cast<std::size_t>(i) * P;
    double* sum = sums + static_cast<std::size_t>(i) * P;
    const typename B::V fi = B::splat(f[i]);
    if (!infinite)
      for (int j = 0; j < P; j += W) B::store(sum + j, B::load(sum + j) + fi * (B::load(wi + j) * B::load(r + j)));
    else
      for (int j = 0; j < P; j += W) {
        const typename B::V wij = B::load(wi + j), product = wij * B::load(r + j);
        B::store(sum + j, B::load(sum + j) + fi * ((wij == 0.0) ? typename B::V{} : product));
      }
  }
}

template <int W>
constexpr CountKernels count_table() {
  return {W, &count_step<W>, &predicted_row<W>, &ratio_row<W>, &ratio_step<W>};
}

}  // namespace
}  // namespace orvanel::ext
