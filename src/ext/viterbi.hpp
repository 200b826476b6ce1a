// The most likely path, written once over vectors of W lanes and compiled once per
// instruction set (viterbi_*.cpp). Max-product with products, quotients and comparisons
// only: each lane runs the scalar definition of orvanel_viterbi operation for operation,
// every maximum in ascending index order keeping the first of equal values, so a path
// depends neither on its lane nor on the vector width. Internal linkage throughout, as in
// lanes.hpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ext/lanes.hpp"
#include "ext/log_rows.hpp"
#include "ext/paths.hpp"

namespace orvanel::ext {
namespace {

// The larger of two entries of a row, +0.0 above -0.0, and NaN if either is NaN (a NaN
// row has no maximum and its step counts as a zero step): the maximum of a total order,
// so that a row's maximum is the same in any order of its entries.
inline double larger(double x, double y) { return x > y || x != x || (x == y && std::signbit(y)) ? x : y; }
template <class V>
V larger(V x, V y) {
  using Bits = decltype(x < y);  // a vector of signed integers of the same width
  Bits y_bits;
  std::memcpy(&y_bits, &y, sizeof y);
  return ((x > y) | (x != x) | ((x == y) & (y_bits < 0))) ? x : y;
}

inline bool zero_or_nan(double s) { return s == 0.0 || s != s; }

// The path into `last` at step T-1, back through the choices: choice(t, j) is the state
// of step t-1 on the best path into state j at step t.
template <class Choice>
void follow_back(std::int64_t T, int last, Choice choice, std::int32_t* states) {
  int x = last;
  states[T - 1] = x;
  for (std::int64_t t = T - 1; t > 0; --t) states[t - 1] = x = choice(t, x);
}

// ---------------------------------------------------------- lanes across sequences

template <int W, int U>
struct ViterbiLanes {
  using B = Lanes<W, U>;
  using V = typename B::V;
  static constexpr int L = B::L;

  // d_0[i] = w0(i)*E[0][i], per lane the initial column of its class.
  static void first_row(const Model& m, orvanel_sequence* const* group, int count, const double* e, double* d,
                        const Workspace& work) {
    const int K = m.K;
    double* w0 = work.weights;
    for (int l = 0; l < L; ++l) {
      const double* column = SequenceWeights(m, *group[l < count ? l : 0]).initial();
      for (int i = 0; i < K; ++i) w0[static_cast<std::size_t>(i) * L + l] = column[i];
    }
    for (int i = 0; i < K; ++i)
      for (int u = 0; u < U; ++u) {
        const std::size_t at = static_cast<std::size_t>(i) * L + u * W;
        B::store(d + at, B::load(w0 + at) * B::load(e + at));
      }
  }

  // d_t[j] = (max_i (d_{t-1}[i]*w(i, j)))*E[t][j], with the first maximising i as the
  // choice of (t, j).
  template <class Weights, class Choice>
  static void step(const Weights& w, int K, const double* x, const double* e, double* d, Choice* choice) {
    for (int j = 0; j < K; ++j) {
      V best[U], arg[U];
      for (int u = 0; u < U; ++u) {
        best[u] = B::load(x + u * W) * w.at(0, j, u);
        arg[u] = V{};
      }
      for (int i = 1; i < K; ++i) {
        const V index = B::splat(i);
        for (int u = 0; u < U; ++u) {
          const V v = B::load(x + static_cast<std::size_t>(i) * L + u * W) * w.at(i, j, u);
          const auto greater = v > best[u];
          best[u] = greater ? v : best[u];
          arg[u] = greater ? index : arg[u];
        }
      }
      for (int u = 0; u < U; ++u) {
        const std::size_t at = static_cast<std::size_t>(j) * L + u * W;
        B::store(d + at, best[u] * B::load(e + at));
        for (int l = 0; l < W; ++l) choice[at + l] = static_cast<Choice>(arg[u][l]);
      }
    }
  }

  // s = max_j d[j] into work.c, then d[j] = d[j] / s.
  static void scale(double* d, int K, const Workspace& work) {
    V s[U];
    for (int u = 0; u < U; ++u) s[u] = B::load(d + u * W);
    for (int j = 1; j < K; ++j)
      for (int u = 0; u < U; ++u) s[u] = larger(B::load(d + static_cast<std::size_t>(j) * L + u * W), s[u]);
    for (int j = 0; j < K; ++j)
      for (int u = 0; u < U; ++u) {
        double* at = d + static_cast<std::size_t>(j) * L + u * W;
        B::store(at, B::load(at) / s[u]);
      }
    for (int u = 0; u < U; ++u) B::store(work.c + u * W, s[u]);
  }

  template <class Choice>
  static bool run_group(const Model& m, orvanel_sequence* const* group, orvanel_path* const* paths, int count,
                        int block, const Workspace& work, Choice* choices, const volatile int* cancel) {
    const int K = m.K;
    const std::size_t row = static_cast<std::size_t>(K) * L;
    const std::int64_t T = group[0]->steps;
    double log_weight[L] = {};
    std::int64_t first_zero[L];
    int last[L] = {};
    for (std::int64_t& z : first_zero) z = -1;
    double* before = work.edge;
    double* now = work.out[0];
    int active = count;
    for (std::int64_t t0 = 0; t0 < T; t0 += block) {
      if (cancelled(cancel)) return false;
      const int b = T - t0 < block ? static_cast<int>(T - t0) : block;
      B::copy_now(group, count, K, typename B::Copy{true, B::Array::Likelihoods, t0, b, work.in[0], b, m.rows});
      for (int r = 0; r < b; ++r) {
        const std::int64_t t = t0 + r;
        while (group[active - 1]->steps <= t) --active;
        double* e = work.in[0] + r * row;
        double shift[L] = {};
        if (m.logs)
          for (int u = 0; u < U; ++u) B::store(shift + u * W, exponentiate_rows<V>(e + u * W, K, L));
        if (t == 0) {
          first_row(m, group, count, e, now, work);
        } else {
          Choice* choice = choices + static_cast<std::size_t>(t) * row;
          B::with_weights(m, group, active, t - 1, work, [&](const auto& w) { step(w, K, before, e, now, choice); });
        }
        scale(now, K, work);
        for (int l = 0; l < active; ++l) {
          log_weight[l] += log_term(work.c[l], m.logs, shift[l]);
          if (zero_or_nan(work.c[l]) && first_zero[l] < 0) first_zero[l] = t;
          if (group[l]->steps - 1 == t) {  // the first state of the largest entry
            double best = now[l];
            for (int j = 1; j < K; ++j)
              if (now[static_cast<std::size_t>(j) * L + l] > best)
                best = now[static_cast<std::size_t>(j) * L + l], last[l] = j;
          }
        }
        double* swap = before;
        before = now;
        now = swap;
      }
    }
    for (int l = 0; l < count; ++l) {
      const auto choice = [&](std::int64_t t, int j) {
        return static_cast<int>(choices[static_cast<std::size_t>(t) * row + static_cast<std::size_t>(j) * L + l]);
      };
      follow_back(group[l]->steps, last[l], choice, paths[l]->states);
      paths[l]->log_weight = log_weight[l];
      paths[l]->first_zero_step = first_zero[l];
    }
    return true;
  }

  static bool run(const Model& m, orvanel_sequence* const* group, orvanel_path* const* paths, int count, int block,
                  const Workspace& work, void* choices, const volatile int* cancel) {
    if (choice_bytes(m.K) == 1)
      return run_group(m, group, paths, count, block, work, static_cast<std::uint8_t*>(choices), cancel);
    return run_group(m, group, paths, count, block, work, static_cast<std::int32_t*>(choices), cancel);
  }
};

// ------------------------------------------------------------ lanes across states

template <int W>
struct ViterbiStatesOf {
  using B = Lanes<W, 1>;
  using V = typename B::V;
  static constexpr int kChunk = kStateChunk;
  static V load(const double* p) { return B::load(p); }
  static void store(double* p, V v) { B::store(p, v); }
  static V splat(double x) { return B::splat(x); }

  // The maxima and their first maximising i of N vectors of states from j0 on, from the
  // earlier row's entries from(i) (a splat of x[i]): w(i, .) is rows + i*P, or, across a
  // restart (kRestart), the earlier state's restart weight restart[i] for every j.
  template <int N, bool kRestart, class From>
  static void maxima(int K, int P, int j0, const double* rows, const double* restart, const From& from, V* best,
                     V* arg) {
    const auto weights = [&](int i, int v) {
      if constexpr (kRestart)
        return splat(restart[i]);
      else
        return load(rows + static_cast<std::size_t>(i) * P + j0 + v * W);
    };
    const V first = from(0);
    for (int v = 0; v < N; ++v) {
      best[v] = first * weights(0, v);
      arg[v] = V{};
    }
    V index = V{};
    for (int i = 1; i < K; ++i) {
      index += 1.0;  // i, exactly
      const V x = from(i);
      for (int v = 0; v < N; ++v) {
        const V candidate = x * weights(i, v);
        const auto greater = candidate > best[v];
        best[v] = greater ? candidate : best[v];
        arg[v] = greater ? index : arg[v];
      }
    }
  }

  template <class Choice>
  static void store_choices(V arg, int j, int K, Choice* choice) {
    for (int l = 0; l < W && j + l < K; ++l) choice[j + l] = static_cast<Choice>(arg[l]);
  }

  template <int N, bool kRestart, class Choice>
  static void chunk(int K, int P, int j0, const double* rows, const double* restart, const double* x, const double* e,
                    double* d, Choice* choice) {
    V best[N], arg[N];
    maxima<N, kRestart>(
        K, P, j0, rows, restart, [x](int i) { return splat(x[i]); }, best, arg);
    for (int v = 0; v < N; ++v) {
      const int j = j0 + v * W;
      store(d + j, best[v] * load(e + j));
      store_choices(arg[v], j, K, choice);
    }
  }

  // The step's d row from `x`, kChunk vectors of states at a time, each its own chain of
  // comparisons.
  template <bool kRestart, class Choice>
  static void step(int K, int P, const double* rows, const double* restart, const double* x, const double* e, double* d,
                   Choice* choice) {
    int j0 = 0;
    for (; j0 + kChunk * W <= P; j0 += kChunk * W) chunk<kChunk, kRestart>(K, P, j0, rows, restart, x, e, d, choice);
    switch ((P - j0) / W) {
      case 3:
        return chunk<3, kRestart>(K, P, j0, rows, restart, x, e, d, choice);
      case 2:
        return chunk<2, kRestart>(K, P, j0, rows, restart, x, e, d, choice);
      case 1:
        return chunk<1, kRestart>(K, P, j0, rows, restart, x, e, d, choice);
    }
  }

  // m[0] = pick over lanes 0 .. n-1, n the least power of two >= K (at most W): a rotation
  // by a constant a round, from kHalf down to 1, the rounds of kHalf >= K left out.
  template <int kHalf, class Pick>
  static V across_lanes(V m, int K, const Pick& pick) {
    if constexpr (kHalf == 0) {
      return m;
    } else {
      const V turned = [m]<int... l>(std::integer_sequence<int, l...>) {
        return __builtin_shufflevector(m, m, (l + kHalf) % W...);
      }
      (std::make_integer_sequence<int, W>{});
      return across_lanes<kHalf / 2>(kHalf < K ? pick(turned, m) : m, K, pick);
    }
  }

  // The largest entry of d[0..K) as `larger` finds it, from the vectors row(j) of
  // d[j..j+W), the padding past K counting as d[0] (no change), across the lanes in
  // registers. Where no entry is NaN and the largest is positive, no order of equal
  // zeros can matter and the plain maximum (one instruction a vector) is the same: the
  // chain of steps takes that, and the total order only where it differs.
  template <class Row>
  static double largest(const Row& row, int K, int P) {
    using Bits = decltype(V{} < V{});
    const V first = splat(row(0)[0]);
    V lane;
    for (int l = 0; l < W; ++l) lane[l] = l;
    const auto entries = [&](int j) { return lane + j < K ? row(j) : first; };
    const auto across = [K](V m, const auto& pick) { return across_lanes<W / 2>(m, K, pick)[0]; };
    V plain = first;
    Bits unordered = {};
    for (int j = 0; j < P; j += W) {
      const V v = entries(j);
      plain = v > plain ? v : plain;
      unordered |= v != v;
    }
    const double s = across(plain, [](V x, V y) { return x > y ? x : y; });
    bool nan = false;
    for (int l = 0; l < W; ++l) nan |= unordered[l] != 0;
    if (s > 0.0 && !nan) return s;
    V m = first;
    for (int j = 0; j < P; j += W) m = larger(entries(j), m);
    return across(m, [](V x, V y) { return larger(x, y); });
  }

  // s = max_j d[j], then d[j] = d[j] / s; returns s.
  static double scale(double* d, int K, int P) {
    const double s = largest([d](int j) { return load(d + j); }, K, P);
    const V by = splat(s);
    for (int j = 0; j < P; j += W) store(d + j, load(d + j) / by);
    return s;
  }

  // The scaled rows of a step and the one before, in memory.
  struct InMemory {
    int K, P;
    double* before;
    double* now;

    // d_0 is written into first(), then scaled by start().
    double* first() { return now; }
    double start() { return next_to(scale(now, K, P)); }
    template <bool kRestart, class Choice>
    double next(const double* rows, const double* restart, const double* e, Choice* choice) {
      step<kRestart>(K, P, rows, restart, before, e, now, choice);
      return next_to(scale(now, K, P));
    }
    double next_to(double s) {
      double* swap = before;
      before = now;
      now = swap;
      return s;
    }
    const double* last() { return before; }
  };

  // A row of K <= W states held in a register from one step to the next, off the memory
  // that a row in memory passes through twice a step.
  struct InRegister {
    int K;
    double* row;  // of W: d_0, and d_{T-1} at the end
    V x;

    double* first() { return row; }
    double start() {
      const double s = scale(row, K, W);
      x = load(row);
      return s;
    }
    template <bool kRestart, class Choice>
    double next(const double* rows, const double* restart, const double* e, Choice* choice) {
      V best, arg;
      const V earlier = x;  // a copy the compiler keeps in a register
      maxima<1, kRestart>(
          K, W, 0, rows, restart, [earlier](int i) { return splat(earlier[i]); }, &best, &arg);
      store_choices(arg, 0, K, choice);
      const V d = best * load(e);
      const double s = largest([d](int) { return d; }, K, W);
      x = d / splat(s);
      return s;
    }
    const double* last() {
      store(row, x);
      return row;
    }
  };

  // The block's terms of the log-weight, W logarithms at a time off the chain of steps,
  // added in ascending t.
  static void add_terms(const StateSpace& space, int b, bool logs, std::int64_t t0, double& log_weight,
                        std::int64_t& first_zero) {
    for (int r = b; r % W != 0; ++r) space.scales[r] = 1.0, space.shifts[r] = 0.0;
    for (int r0 = 0; r0 < b; r0 += W) {
      const V terms = log_term(load(space.scales + r0), logs, load(space.shifts + r0));
      for (int r = r0; r < r0 + W && r < b; ++r) {
        log_weight += terms[r - r0];
        if (zero_or_nan(space.scales[r]) && first_zero < 0) first_zero = t0 + r;
      }
    }
  }

  template <class Choice, class Row>
  static bool run_sequence(const Model& m, const orvanel_sequence& s, orvanel_path& path, int block,
                           const StateSpace& space, Choice* choices, Row row, const volatile int* cancel) {
    const int K = m.K, P = space.padded;
    const std::int64_t T = s.steps;
    transpose_blocks(m, static_cast<std::size_t>(P), space.rows);
    for (int r = 0; r < block; ++r)  // the padding of the likelihoods' rows
      std::fill(space.e + static_cast<std::size_t>(r) * P + K, space.e + static_cast<std::size_t>(r + 1) * P, 0.0);
    const SequenceWeights weights(m, s);
    double log_weight = 0.0;
    std::int64_t first_zero = -1;
    for (std::int64_t t0 = 0; t0 < T; t0 += block) {
      if (cancelled(cancel)) return false;
      const int b = T - t0 < block ? static_cast<int>(T - t0) : block;
      if (m.rows)  // the host's rows as they are
        for (int r = 0; r < b; ++r)
          std::memcpy(space.e + static_cast<std::size_t>(r) * P, s.likelihoods + static_cast<std::size_t>(t0 + r) * K,
                      sizeof(double) * K);
      else
        for (int k = 0; k < K; ++k) {  // along the host's columns, one stream at a time
          const double* column = s.likelihoods + t0 + static_cast<std::size_t>(k) * T;
          for (int r = 0; r < b; ++r) space.e[static_cast<std::size_t>(r) * P + k] = column[r];
        }
      for (int r = 0; r < b; ++r) {
        const std::int64_t t = t0 + r;
        double* e = space.e + static_cast<std::size_t>(r) * P;
        space.shifts[r] = m.logs ? exponentiate_row(e, K, 1) : 0.0;
        if (t == 0) {
          const double* w0 = weights.initial();
          double* d = row.first();
          for (int i = 0; i < P; ++i) d[i] = i < K ? w0[i] * e[i] : 0.0;
          space.scales[r] = row.start();
        } else {
          const Transition w = weights.at(t - 1);
          const double* rows = space.rows + w.klass * K * P;
          Choice* choice = choices + static_cast<std::size_t>(t) * K;
          space.scales[r] = w.restart ? row.template next<true>(rows, w.column, e, choice)
                                      : row.template next<false>(rows, nullptr, e, choice);
        }
      }
      add_terms(space, b, m.logs, t0, log_weight, first_zero);
    }
    const double* d = row.last();
    int last = 0;
    for (int j = 1; j < K; ++j)
      if (d[j] > d[last]) last = j;
    follow_back(
        T, last, [&](std::int64_t t, int j) { return static_cast<int>(choices[static_cast<std::size_t>(t) * K + j]); },
        path.states);
    path.log_weight = log_weight;
    path.first_zero_step = first_zero;
    return true;
  }

  // The row of a step's states in a register where K fits one vector, else in memory.
  template <class Choice>
  static bool run_in_row(const Model& m, const orvanel_sequence& s, orvanel_path& path, int block,
                         const StateSpace& space, Choice* choices, const volatile int* cancel) {
    if (space.padded == W)
      return run_sequence(m, s, path, block, space, choices, InRegister{m.K, space.d[0], V{}}, cancel);
    return run_sequence(m, s, path, block, space, choices, InMemory{m.K, space.padded, space.d[0], space.d[1]}, cancel);
  }

  static bool run(const Model& m, const orvanel_sequence& s, orvanel_path& path, int block, const StateSpace& space,
                  const volatile int* cancel) {
    if (choice_bytes(m.K) == 1)
      return run_in_row(m, s, path, block, space, static_cast<std::uint8_t*>(space.choices), cancel);
    return run_in_row(m, s, path, block, space, static_cast<std::int32_t*>(space.choices), cancel);
  }
};

template <int W>
constexpr PathKernels path_table() {
  return {W, {&ViterbiLanes<W, 1>::run, &ViterbiLanes<W, 2>::run, &ViterbiLanes<W, 4>::run}, &ViterbiStatesOf<W>::run};
}

}  // namespace
}  // namespace orvanel::ext
