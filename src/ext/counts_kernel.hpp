// The row of the expected transition counts, written once over vectors of W lanes, the
// lanes carrying the later states, and compiled once per instruction set
// (counts_kernel_*.cpp). Internal linkage throughout, as in lanes.hpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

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

// The E-step's terms for a vector of later states j at a time, over a run of steps that
// share one block of weights: G[t+1][j] summed again from F[t] as predicted_row sums it,
// r = Tau[t+1][j]/G[t+1][j] (+0.0 for 0/0), then sums[i*P + j] += F[t][i]*(w(i, j)*r).
// A row of F[t][i] = 0 adds +0.0 to sums that hold no -0.0, so it is skipped. An infinite
// r (a G too small for the ratio, whose product with a w as small need not be infinite)
// takes xi_term's quotient instead.
template <int W>
struct Ratios {
  using B = Lanes<W, 1>;
  using V = typename B::V;
  using Mask = decltype(V{} == V{});

  // Whether any lane of m is set: halves folded together, no lane added to another.
  template <class M>
  static bool any(M m) {
    if constexpr (sizeof(M) == 8 * sizeof(double))
      return any(__builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7));
    else if constexpr (sizeof(M) == 4 * sizeof(double))
      return any(__builtin_shufflevector(m, m, 0, 1) | __builtin_shufflevector(m, m, 2, 3));
    else
      return (m[0] | m[1]) != 0;
  }

  // G[t+1] of the vector summed from row f of F, and r.
  template <class Weight>
  static V ratio(const Weight& w, const double* f, V tau, int K, V& g) {
    V sum = {};
    for (int i = 0; i < K; ++i) sum += w(i) * B::splat(f[i]);
    g = sum;
    return ((tau == 0.0) & (sum == 0.0)) ? V{} : tau / sum;
  }

  // One step with both rules, sum(i) the vector of sums of earlier state i.
  template <class Weight, class Sum>
  static void ruled_step(const Weight& w, const double* f, V tau, int K, const Sum& sum) {
    V g;
    const V r = ratio(w, f, tau, K, g);
    const Mask infinite = r == B::splat(__builtin_inf());
    const bool some_infinite = any(infinite);
    for (int i = 0; i < K; ++i) {
      if (f[i] == 0.0) continue;
      const V wij = w(i), fi = B::splat(f[i]), term = fi * (wij * r);
      sum(i) = sum(i) + (some_infinite ? (infinite ? xi_term(wij, tau, g, fi) : term) : term);
    }
  }

  // K known (kK > 0, rows of kP): the vector's K sums and weights held in registers across
  // the run. First every step's r, each G summed on its own (the steps' sums overlap in
  // the core); then, without a zero in the run's rows of F (whose padding is ones) and an
  // infinite r, the terms without the rules, else every step with them.
  template <int kK, int kP = (kK + W - 1) / W * W>
  static void known_pass(const double* w, const double* tau, const double* f, double* sums, int steps) {
    V s[kK], wj[kK], r[kCountTile];
    for (int i = 0; i < kK; ++i) wj[i] = B::load(w + i * kP);
    const auto weight = [&](int i) { return wj[i]; };
    // The lanes that need the rules, as ones: a selection, where or-ing the masks into one
    // goes through the general registers on SSE2.
    V ruled = {};
    for (int u = 0; u < steps; ++u) {
      const double* fu = f + u * kP;
      V g;
      r[u] = ratio(weight, fu, B::load(tau + u * kP), kK, g);
      Mask rule = r[u] == B::splat(__builtin_inf());
      for (int k = 0; k < kP; k += W) rule |= B::load(fu + k) == 0.0;
      ruled = rule ? B::splat(1.0) : ruled;
    }
    for (int i = 0; i < kK; ++i) s[i] = B::load(sums + i * kP);
    if (!any(ruled != 0.0)) {
      for (int u = 0; u < steps; ++u)
        for (int i = 0; i < kK; ++i) s[i] += B::splat(f[u * kP + i]) * (wj[i] * r[u]);
    } else {
      for (int u = 0; u < steps; ++u)
        ruled_step(weight, f + u * kP, B::load(tau + u * kP), kK, [&](int i) -> V& { return s[i]; });
    }
    for (int i = 0; i < kK; ++i) B::store(sums + i * kP, s[i]);
  }

  // K at run time: the sums in memory, every step with the rules.
  static void runtime_pass(const double* w, const double* tau, const double* f, double* sums, int steps, int K, int P) {
    using Unaligned = typename B::Unaligned;
    const auto weight = [&](int i) { return B::load(w + static_cast<std::size_t>(i) * P); };
    const auto sum = [&](int i) -> Unaligned& {
      return *reinterpret_cast<Unaligned*>(sums + static_cast<std::size_t>(i) * P);
    };
    for (int u = 0; u < steps; ++u)
      ruled_step(weight, f + static_cast<std::size_t>(u) * P, B::load(tau + static_cast<std::size_t>(u) * P), K, sum);
  }

  // One pass over the run per vector of later states.
  template <int kK>
  static void run(const double* w, const double* tau, const double* f, double* sums, int steps, int K, int P) {
    if constexpr (kK > 0) {
      for (int j = 0; j < P; j += W) known_pass<kK>(w + j, tau + j, f, sums + j, steps);
    } else {
      for (int j = 0; j < P; j += W) runtime_pass(w + j, tau + j, f, sums + j, steps, K, P);
    }
  }

  template <int... kK>
  static constexpr std::array<RatioRun, sizeof...(kK)> runs(std::integer_sequence<int, kK...>) {
    return {&run<kK>...};
  }
};

// Rows of a column-major matrix into rows of P: blocks of X states by X rows through
// registers, a transpose each, the widest X first; what no block covers element by element.
template <int X>
int columns_to_rows(const double* columns, std::int64_t T, int k, int K, int rows, double* out, int P) {
  using C = Lanes<X, 1>;
  for (; k + X <= K; k += X) {
    const double* column = columns + static_cast<std::size_t>(k) * T;
    int r = 0;
    for (; r + X <= rows; r += X) {
      typename C::V m[X];
      for (int l = 0; l < X; ++l) m[l] = C::load(column + static_cast<std::size_t>(l) * T + r);
      C::transpose(m);
      for (int l = 0; l < X; ++l) C::store(out + static_cast<std::size_t>(r + l) * P + k, m[l]);
    }
    for (; r < rows; ++r)
      for (int l = 0; l < X; ++l)
        out[static_cast<std::size_t>(r) * P + k + l] = column[static_cast<std::size_t>(l) * T + r];
  }
  return k;
}

template <int W>
void rows_of_columns(const double* columns, std::int64_t T, int K, int rows, double* out, int P) {
  int k = 0;
  if constexpr (W >= 8) k = columns_to_rows<8>(columns, T, k, K, rows, out, P);
  if constexpr (W >= 4) k = columns_to_rows<4>(columns, T, k, K, rows, out, P);
  k = columns_to_rows<2>(columns, T, k, K, rows, out, P);
  for (; k < K; ++k)
    for (int r = 0; r < rows; ++r)
      out[static_cast<std::size_t>(r) * P + k] = columns[static_cast<std::size_t>(k) * T + r];
}

// sums[k] += rows[r*P + k] in ascending r, a vector of states at a time in registers.
template <int W>
void add_rows(const double* rows, int n, int K, int P, double* sums) {
  using B = Lanes<W, 1>;
  for (int j = 0; j < K; j += W) {
    double held[W] = {};
    const int lanes = K - j < W ? K - j : W;
    std::copy(sums + j, sums + j + lanes, held);
    typename B::V sum = B::load(held);
    for (int r = 0; r < n; ++r) sum += B::load(rows + static_cast<std::size_t>(r) * P + j);
    B::store(held, sum);
    std::copy(held, held + lanes, sums + j);
  }
}

template <int W>
constexpr CountKernels count_table() {
  return {W,
          &count_step<W>,
          &predicted_row<W>,
          Ratios<W>::runs(std::make_integer_sequence<int, kRatioStates + 1>()),
          &rows_of_columns<W>,
          &add_rows<W>};
}

}  // namespace
}  // namespace orvanel::ext
