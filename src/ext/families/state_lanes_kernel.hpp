// The families' per-step loops, written once over vectors of W lanes and compiled once
// per instruction set (state_lanes_*.cpp). Each lane is one state and runs the scalar
// operations of the family's header comment in their order: every sum from +0.0 in
// ascending index, each product, quotient and sum rounded on its own. Lanes never meet,
// so a state's bits depend neither on its lane nor on the width. Internal linkage
// throughout, as in ext/lanes.hpp.
#pragma once

#include <cstdint>
#include <cstring>

#include "ext/families/kinds.hpp"
#include "ext/families/log_factorial.hpp"
#include "ext/families/state_lanes.hpp"
#include "ext/lanes.hpp"

namespace orvanel::ext::families {
namespace {

template <int W>
using StateLanes = Lanes<W, 1>;

// Lanes j .. j+W-1 of a row of K states; those past K are not written.
template <int W, class V>
void store_states(double* row, std::int64_t j, std::int64_t K, V v) {
  if (j + W <= K) {
    StateLanes<W>::store(row + j, v);
  } else {
    for (std::int64_t l = 0; j + l < K; ++l) row[j + l] = v[l];
  }
}

template <int W>
void diagonal_rows(const double* x, std::int64_t steps, std::int64_t D, const double* means, const double* variances,
                   const double* log_variances, const double* log_variance_sums, double* rows, std::int64_t K,
                   std::int64_t P) {
  using B = StateLanes<W>;
  using V = typename B::V;
  for (std::int64_t s = 0; s < steps; ++s, x += D, rows += K) {
    std::int64_t observed = 0;
    for (std::int64_t d = 0; d < D; ++d) observed += is_missing(x[d]) ? 0 : 1;
    if (observed == 0) {
      for (std::int64_t k = 0; k < K; ++k) rows[k] = 0.0;
      continue;
    }
    const double constant = static_cast<double>(observed) * kLog2Pi;
    for (std::int64_t j = 0; j < P; j += W) {
      V q = {}, l = {};
      for (std::int64_t d = 0; d < D; ++d) {
        if (is_missing(x[d])) continue;
        const V dx = B::splat(x[d]) - B::load(means + d * P + j);
        q += (dx * dx) / B::load(variances + d * P + j);
        if (observed < D) l += B::load(log_variances + d * P + j);
      }
      if (observed == D) l = B::load(log_variance_sums + j);
      store_states<W>(rows, j, K, -0.5 * ((q + l) + constant));
    }
  }
}

// Forward substitution z = L^-1 (x - mu) and Q = sum_i z_i*z_i for every state at once,
// in the order of the scalar forward() and squared_norm(); a NaN, which only an overflow
// makes, -infinity. With N > 0 the D = N dimensions known at compile time, z in
// registers; else D at run time, z in `z` (D vectors).
template <int W, int N>
void full_rows_of(const double* x, std::int64_t steps, std::int64_t dimensions, const double* means,
                  const double* factors, const double* log_determinants, double* z, double* rows, std::int64_t K,
                  std::int64_t P) {
  using B = StateLanes<W>;
  using V = typename B::V;
  const std::int64_t D = N > 0 ? N : dimensions;
  const double constant = static_cast<double>(D) * kLog2Pi;
  const V minus_infinity = B::splat(-__builtin_inf());
  V held[N > 0 ? N : 1];
  const auto get = [&](std::int64_t m) {
    if constexpr (N > 0)
      return held[m];
    else
      return B::load(z + m * W);
  };
  const auto set = [&](std::int64_t m, V v) {
    if constexpr (N > 0)
      held[m] = v;
    else
      B::store(z + m * W, v);
  };
  for (std::int64_t s = 0; s < steps; ++s, x += D, rows += K)
    for (std::int64_t j = 0; j < P; j += W) {
      V q = {};
      for (std::int64_t i = 0; i < D; ++i) {
        V zi = {};
        for (std::int64_t m = 0; m < i; ++m) zi += B::load(factors + (i * D + m) * P + j) * get(m);
        zi = ((B::splat(x[i]) - B::load(means + i * P + j)) - zi) / B::load(factors + (i * D + i) * P + j);
        set(i, zi);
        q += zi * zi;
      }
      const V row = -0.5 * ((q + B::load(log_determinants + j)) + constant);
      store_states<W>(rows, j, K, row != row ? minus_infinity : row);
    }
}

template <int W>
void full_rows(const double* x, std::int64_t steps, std::int64_t D, const double* means, const double* factors,
               const double* log_determinants, double* z, double* rows, std::int64_t K, std::int64_t P) {
  switch (D) {
    case 2:
      return full_rows_of<W, 2>(x, steps, D, means, factors, log_determinants, z, rows, K, P);
    case 3:
      return full_rows_of<W, 3>(x, steps, D, means, factors, log_determinants, z, rows, K, P);
    case 4:
      return full_rows_of<W, 4>(x, steps, D, means, factors, log_determinants, z, rows, K, P);
    default:
      return full_rows_of<W, 0>(x, steps, D, means, factors, log_determinants, z, rows, K, P);
  }
}

template <int W>
void mark_rows(const double* x, std::int64_t steps, std::int64_t D, const double* marks, const double* patterns,
               double* rows, std::int64_t K, std::int64_t P) {
  using B = StateLanes<W>;
  using V = typename B::V;
  for (std::int64_t s = 0; s < steps; ++s, x += D, rows += K) {
    if (patterns != nullptr) {
      std::int64_t pattern = 0, missing = 0;
      for (std::int64_t d = 0; d < D; ++d) {
        missing |= is_missing(x[d]);
        pattern |= static_cast<std::int64_t>(x[d] == 1.0) << d;
      }
      if (missing == 0) {
        std::memcpy(rows, patterns + pattern * P, static_cast<std::size_t>(K) * sizeof(double));
        continue;
      }
    }
    // A missing mark adds the row of zeros: +0.0 leaves a sum from +0.0 as it is, and the
    // row is chosen by arithmetic rather than a branch on the marks.
    for (std::int64_t j = 0; j < P; j += W) {
      V sum = {};
      for (std::int64_t d = 0; d < D; ++d) {
        const std::int64_t missing = is_missing(x[d]), one = x[d] == 1.0;
        sum += B::load(marks + ((2 * d + one) * (1 - missing) + 2 * D * missing) * P + j);
      }
      store_states<W>(rows, j, K, sum);
    }
  }
}

// (n log(lambda) - lambda) - log(n!), with (0 - lambda) - 0 for n = 0 (0 log(0) = 0); a
// step that is no count (missing) +0.0.
template <int W>
void count_rows(const double* x, std::int64_t steps, const double* rates, const double* log_rates, double* rows,
                std::int64_t K, std::int64_t P) {
  using B = StateLanes<W>;
  for (std::int64_t s = 0; s < steps; ++s, rows += K) {
    const double n = x[s];
    if (!is_count(n)) {
      for (std::int64_t k = 0; k < K; ++k) rows[k] = 0.0;
    } else if (n == 0.0) {
      for (std::int64_t j = 0; j < P; j += W) store_states<W>(rows, j, K, (0.0 - B::load(rates + j)) - 0.0);
    } else {
      const double log_n_factorial = log_factorial(n);
      for (std::int64_t j = 0; j < P; j += W)
        store_states<W>(rows, j, K, (n * B::load(log_rates + j) - B::load(rates + j)) - log_n_factorial);
    }
  }
}

// The terms of one dimension's vector of states at one step, added to its A running sums.
// A missing x adds +0.0 to each: the same bits as leaving it out, since a sum from +0.0
// is never -0.0.
struct DiagonalTerms {
  static constexpr int A = 3;
  template <class V>
  static void add(V* sums, V x, V tau, V mean) {
    const auto missing = x != x;
    const V dx = x - mean;
    sums[0] += missing ? V{} : tau;
    sums[1] += missing ? V{} : tau * dx;
    sums[2] += missing ? V{} : tau * (dx * dx);
  }
};
struct MarkTerms {
  static constexpr int A = 2;
  template <class V>
  static void add(V* sums, V x, V tau, V) {
    const auto missing = x != x;
    sums[0] += missing ? V{} : tau;
    sums[1] += missing ? V{} : tau * x;
  }
};

// G pairs (dimension, vector of states) from `pair` on through the tile, their sums in
// registers, so that G * A chains of additions overlap; each still takes the steps in order.
template <int W, class Terms, int G>
void pairs_through_tile(const double* x, std::int64_t steps, std::int64_t D, const double* tau_rows,
                        const double* means, double* sums, std::int64_t P, std::int64_t pair) {
  using B = StateLanes<W>;
  using V = typename B::V;
  const std::int64_t vectors = P / W;
  V running[G][Terms::A], mean[G];
  std::int64_t d[G], j[G];
  for (int g = 0; g < G; ++g) {
    d[g] = (pair + g) / vectors;
    j[g] = (pair + g) % vectors * W;
    mean[g] = means != nullptr ? B::load(means + d[g] * P + j[g]) : V{};
    for (int a = 0; a < Terms::A; ++a) running[g][a] = B::load(sums + a * D * P + d[g] * P + j[g]);
  }
  for (std::int64_t s = 0; s < steps; ++s, x += D, tau_rows += P)
    for (int g = 0; g < G; ++g) Terms::add(running[g], B::splat(x[d[g]]), B::load(tau_rows + j[g]), mean[g]);
  for (int g = 0; g < G; ++g)
    for (int a = 0; a < Terms::A; ++a) B::store(sums + a * D * P + d[g] * P + j[g], running[g][a]);
}

template <int W, class Terms>
void tile_sums(const double* x, std::int64_t steps, std::int64_t D, const double* tau_rows, const double* means,
               double* sums, std::int64_t P) {
  constexpr int kInFlight = 4;
  const std::int64_t pairs = D * (P / W);
  std::int64_t pair = 0;
  for (; pair + kInFlight <= pairs; pair += kInFlight)
    pairs_through_tile<W, Terms, kInFlight>(x, steps, D, tau_rows, means, sums, P, pair);
  for (; pair < pairs; ++pair) pairs_through_tile<W, Terms, 1>(x, steps, D, tau_rows, means, sums, P, pair);
}

template <int W>
void diagonal_sums(const double* x, std::int64_t steps, std::int64_t D, const double* tau_rows, const double* means,
                   double* sums, std::int64_t P) {
  tile_sums<W, DiagonalTerms>(x, steps, D, tau_rows, means, sums, P);
}

template <int W>
void mark_sums(const double* x, std::int64_t steps, std::int64_t D, const double* tau_rows, double* sums,
               std::int64_t P) {
  tile_sums<W, MarkTerms>(x, steps, D, tau_rows, nullptr, sums, P);
}

template <int W>
void symbol_sums(const double* x, std::int64_t steps, std::int64_t S, const double* tau_rows, double* sums,
                 std::int64_t P) {
  using B = StateLanes<W>;
  for (std::int64_t s = 0; s < steps; ++s, tau_rows += P)
    if (const std::int64_t v = symbol_of(x[s], S); v >= 0)
      for (std::int64_t j = 0; j < P; j += W)
        B::store(sums + v * P + j, B::load(sums + v * P + j) + B::load(tau_rows + j));
}

template <int W>
void full_sums(const double* x, std::int64_t steps, std::int64_t D, const double* tau_rows, const double* means,
               double* sums, std::int64_t P) {
  using B = StateLanes<W>;
  using V = typename B::V;
  const auto add = [](double* sum, V term) { B::store(sum, B::load(sum) + term); };
  for (std::int64_t s = 0; s < steps; ++s, x += D, tau_rows += P)
    for (std::int64_t j = 0; j < P; j += W) {
      const V tau = B::load(tau_rows + j);
      add(sums + j, tau);
      for (std::int64_t i = 0; i < D; ++i) {
        const V dxi = B::splat(x[i]) - B::load(means + i * P + j);
        add(sums + (1 + i) * P + j, tau * dxi);
        for (std::int64_t m = 0; m < D; ++m) {
          const V dxm = B::splat(x[m]) - B::load(means + m * P + j);
          add(sums + (1 + D + i * D + m) * P + j, tau * (dxi * dxm));
        }
      }
    }
}

template <int W>
constexpr FamilyKernels family_table() {
  return {W,
          &diagonal_rows<W>,
          &diagonal_sums<W>,
          &mark_rows<W>,
          &mark_sums<W>,
          &count_rows<W>,
          &symbol_sums<W>,
          &full_rows<W>,
          &full_sums<W>};
}

}  // namespace
}  // namespace orvanel::ext::families
