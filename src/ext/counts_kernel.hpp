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

// The E-step's terms for a vector of later states j at a time: G[t+1][j] summed again
// from F[t] as predicted_row sums it, r = Tau[t+1][j]/G[t+1][j] (+0.0 for 0/0), then
// sums[i*P + j] += F[t][i]*(w(i, j)*r). A row of F[t][i] = 0 adds +0.0 to sums that hold
// no -0.0, so it is skipped. An infinite r (a G too small for the ratio, whose product
// with a w as small need not be infinite) takes xi_term's quotient instead; with every r
// of the vector finite, the product of finite non-negative factors is never NaN.
template <int W>
void ratio_step(const double* w, const double* tau, const double* f, double* sums, int K, int P) {
  using B = Lanes<W, 1>;
  using V = typename B::V;
  const V infinity = V{} + __builtin_inf();
  for (int j = 0; j < P; j += W) {
    V g = {};
    for (int i = 0; i < K; ++i) g += B::load(w + static_cast<std::size_t>(i) * P + j) * B::splat(f[i]);
    const V t = B::load(tau + j), r = ((t == 0.0) & (g == 0.0)) ? V{} : t / g;
    const auto infinite = r == infinity;
    bool any = false;
    for (int l = 0; l < W; ++l) any = any || infinite[l] != 0;
    for (int i = 0; i < K; ++i) {
      if (f[i] == 0.0) continue;
      const V wij = B::load(w + static_cast<std::size_t>(i) * P + j), fi = B::splat(f[i]);
      double* sum = sums + static_cast<std::size_t>(i) * P + j;
      const V term = fi * (wij * r);
      B::store(sum, B::load(sum) + (any ? (infinite ? xi_term(wij, t, g, fi) : term) : term));
    }
  }
}

template <int W>
constexpr CountKernels count_table() {
  return {W, &count_step<W>, &predicted_row<W>, &ratio_step<W>};
}

}  // namespace
}  // namespace orvanel::ext
