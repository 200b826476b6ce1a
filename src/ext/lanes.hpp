// The group functions, written once over U vectors of W lanes and compiled once per
// instruction set (lanes_*.cpp). Every lane is one sequence and runs the scalar
// definitions of forward/filter.hpp and backward/smoother.hpp operation for operation:
// each sum from +0.0 in ascending index order, multiplications, additions and true
// divisions each rounded on its own. Lanes never meet, so a sequence's bits depend
// neither on its lane nor on its neighbours; lanes past a sequence's end compute on
// ones and are never stored.
//
// Everything here has internal linkage: a function compiled for one instruction set
// must never stand in for its twin compiled for another.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ext/batch.hpp"
#include "ext/log_rows.hpp"
#include "fast/vector.hpp"

namespace orvanel::ext {
namespace {

template <int W, int U>
struct Lanes {
  using V = typename fast::VectorOf<W>::type;
  static constexpr int L = W * U;  // sequences per group

  static V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(double* p, V v) { std::memcpy(p, &v, sizeof v); }
  static V splat(double x) {
    V v;
    for (int l = 0; l < W; ++l) v[l] = x;
    return v;
  }

  // ------------------------------------------------------------------- weights

  // w(i, k) = base[i*si + k*sk]: one class's block (si = 1, sk = K in the host's
  // column-major layout) or, across a restart, one initial column (si = 1, sk = 0: the
  // earlier state's weight, the same for every later state).
  struct Source {
    const double* base;
    std::ptrdiff_t si, sk;
    bool operator==(const Source&) const = default;
    double at(int i, int k) const { return base[i * si + k * sk]; }
  };

  // The transition u-1 -> u of one sequence.
  static Source source(const Model& m, const orvanel_sequence& s, std::int64_t u) {
    const std::ptrdiff_t K = m.K;
    if (m.variant == ORVANEL_HOMOGENEOUS) return {m.A, 1, K};
    const std::ptrdiff_t klass = s.classes[u] - 1;
    if (m.variant == ORVANEL_RESTARTING && s.restarts[u - 1] != 0) return {m.init + klass * K, 1, 0};
    return {m.A + klass * K * K, 1, K};
  }

  // Every lane on the same weights: one broadcast per weight.
  struct Shared {
    Source source;
    V at(int i, int k, int /*u*/) const { return splat(source.at(i, k)); }
  };

  // A weight per lane, gathered once per step into runs of L.
  struct PerLane {
    const double* w;
    int K;
    V at(int i, int k, int u) const { return load(w + (static_cast<std::size_t>(i) * K + k) * L + u * W); }
  };

  // body(weights) with the weights of the transition u-1 -> u of the `active` leading
  // lanes; idle lanes take those of lane 0.
  template <class Body>
  static void with_weights(const Model& m, orvanel_sequence* const* group, int active, std::int64_t u,
                           const Workspace& work, const Body& body) {
    if (m.variant == ORVANEL_HOMOGENEOUS) return body(Shared{{m.A, 1, m.K}});
    const Source first = source(m, *group[0], u);
    bool shared = true;
    Source sources[L];
    for (int l = 0; l < L; ++l) {
      sources[l] = l < active ? source(m, *group[l], u) : first;
      shared = shared && sources[l] == first;
    }
    if (shared) return body(Shared{first});
    const int K = m.K;
    for (int i = 0; i < K; ++i)
      for (int k = 0; k < K; ++k) {
        double* run = work.weights + (static_cast<std::size_t>(i) * K + k) * L;
        for (int l = 0; l < L; ++l) run[l] = sources[l].at(i, k);
      }
    body(PerLane{work.weights, K});
  }

  // ---------------------------------------------------------- host <-> buffers

  // Rows [t0, t0 + rows) of each lane's T x K host matrix into buffer rows, ones past
  // its end and in the lanes past `count`.
  template <class Host>
  static void gather(orvanel_sequence* const* group, int count, int K, std::int64_t t0, int rows, Host host,
                     double* buffer) {
    for (int l = 0; l < L; ++l) {
      const std::int64_t T = l < count ? group[l]->steps : 0;
      const std::int64_t have = T - t0 < rows ? (T - t0 > 0 ? T - t0 : 0) : rows;
      for (int k = 0; k < K; ++k) {
        double* to = buffer + static_cast<std::size_t>(k) * L + l;
        int r = 0;
        if (have > 0) {
          const double* column = host(*group[l]) + static_cast<std::size_t>(k) * T + t0;
          for (; r < have; ++r) to[static_cast<std::size_t>(r) * K * L] = column[r];
        }
        for (; r < rows; ++r) to[static_cast<std::size_t>(r) * K * L] = 1.0;
      }
    }
  }

  // Buffer rows of lane l back into rows [t0, t0 + rows) of its host matrix, clipped to
  // rows [first, end) of the host.
  static void scatter(const double* buffer, int l, int K, std::int64_t t0, int rows, std::int64_t first,
                      std::int64_t end, double* host, std::int64_t T) {
    const std::int64_t r0 = first > t0 ? first - t0 : 0;
    const std::int64_t r1 = end - t0 < rows ? end - t0 : rows;
    for (int k = 0; k < K; ++k) {
      const double* from = buffer + static_cast<std::size_t>(k) * L + l;
      double* column = host + static_cast<std::size_t>(k) * T + t0;
      for (std::int64_t r = r0; r < r1; ++r) column[r] = from[static_cast<std::size_t>(r) * K * L];
    }
  }

  static bool cancelled(const volatile int* flag) { return flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0; }

  // ------------------------------------------------------------------ forward

  // Row 0: F[0][i] = (w0(i)*E[0][i]) / s, s = sum_i (w0(i)*E[0][i]).
  static void initial_row(const Model& m, orvanel_sequence* const* group, int count, const double* e, double* f,
                          const Workspace& work) {
    const int K = m.K;
    double* w0 = work.weights;  // K runs of L
    for (int l = 0; l < L; ++l) {
      const orvanel_sequence& s = *group[l < count ? l : 0];
      const double* column = m.variant == ORVANEL_HOMOGENEOUS ? m.init : m.init + static_cast<std::size_t>(s.classes[0] - 1) * K;
      for (int i = 0; i < K; ++i) w0[static_cast<std::size_t>(i) * L + l] = column[i];
    }
    V sum[U] = {};
    for (int i = 0; i < K; ++i)
      for (int u = 0; u < U; ++u) {
        const std::size_t at = static_cast<std::size_t>(i) * L + u * W;
        const V numerator = load(w0 + at) * load(e + at);
        store(f + at, numerator);
        sum[u] += numerator;
      }
    finish_row(f, K, sum, work);
  }

  // F[t][k] = (P_t(k)*E[t][k]) / c_t, P_t(k) = sum_i (w(i, k)*F[t-1][i]), c_t = sum_k of
  // the numerators.
  template <class Weights>
  static void forward_step(const Weights& w, int K, const double* x, const double* e, double* f,
                           const Workspace& work) {
    V c[U] = {};
    for (int k = 0; k < K; ++k) {
      V p[U] = {};
      for (int i = 0; i < K; ++i)
        for (int u = 0; u < U; ++u) p[u] += w.at(i, k, u) * load(x + static_cast<std::size_t>(i) * L + u * W);
      for (int u = 0; u < U; ++u) {
        const std::size_t at = static_cast<std::size_t>(k) * L + u * W;
        const V numerator = p[u] * load(e + at);
        store(f + at, numerator);
        c[u] += numerator;
      }
    }
    finish_row(f, K, c, work);
  }

  // Divides the row of numerators by the normalisers, which it keeps in work.c.
  static void finish_row(double* f, int K, const V (&c)[U], const Workspace& work) {
    for (int k = 0; k < K; ++k)
      for (int u = 0; u < U; ++u) {
        double* at = f + static_cast<std::size_t>(k) * L + u * W;
        store(at, load(at) / c[u]);
      }
    for (int u = 0; u < U; ++u) store(work.c + u * W, c[u]);
  }

  static bool forward(const Model& m, orvanel_sequence* const* group, int count, int block, const Workspace& work,
                      const volatile int* cancel, double (&log_likelihood)[L], std::int64_t (&first_zero)[L]) {
    const int K = m.K;
    const std::size_t row = static_cast<std::size_t>(K) * L;
    const std::int64_t T = group[0]->steps;
    int active = count;  // lanes whose sequence has step t: a prefix, as lengths fall
    for (std::int64_t t0 = 0; t0 < T; t0 += block) {
      if (cancelled(cancel)) return false;
      const int b = T - t0 < block ? static_cast<int>(T - t0) : block;
      gather(group, count, K, t0, b, [](const orvanel_sequence& s) { return s.likelihoods; }, work.in);
      for (int r = 0; r < b; ++r) {
        const std::int64_t t = t0 + r;
        while (group[active - 1]->steps <= t) --active;
        double* e = work.in + r * row;
        double* f = work.out + r * row;
        double shift[L] = {};
        if (m.logs)
          for (int l = 0; l < active; ++l) shift[l] = exponentiate_row(e + l, K, L);
        if (t == 0) {
          initial_row(m, group, count, e, f, work);
        } else {
          const double* x = r > 0 ? f - row : work.edge;
          with_weights(m, group, active, t, work, [&](const auto& w) { forward_step(w, K, x, e, f, work); });
        }
        for (int l = 0; l < active; ++l) {
          log_likelihood[l] += log_term(work.c[l], m.logs, shift[l]);
          if (work.c[l] == 0.0 && first_zero[l] < 0) first_zero[l] = t;
        }
      }
      for (int l = 0; l < count; ++l)
        scatter(work.out, l, K, t0, b, 0, group[l]->steps, group[l]->filtered, group[l]->steps);
      std::memcpy(work.edge, work.out + (b - 1) * row, row * sizeof(double));
    }
    return true;
  }

  // ----------------------------------------------------------------- backward

  // Lane by lane sum*f, but +0.0 where f is a zero and the sum an infinity: a state the
  // filter ruled out stays ruled out.
  static V smoothed(V sum, V f) {
    const V infinity = splat(__builtin_inf());
    return (f == 0.0) & ((sum == infinity) | (sum == -infinity)) ? V{} : sum * f;
  }

  // Row u of G and row u-1 of Tau from row u-1 of F and row u of Tau (`later`):
  //   G[u][j]     = sum_i (w(i, j)*F[u-1][i])
  //   Tau[u-1][j] = (sum_i ((w(j, i)*Tau[u][i]) / G[u][i]))*F[u-1][j], 0/0 terms as +0.0.
  template <class Weights>
  static void backward_step(const Weights& w, int K, const double* f, const double* later, double* g, double* tau) {
    for (int j = 0; j < K; ++j) {
      V p[U] = {};
      for (int i = 0; i < K; ++i)
        for (int u = 0; u < U; ++u) p[u] += w.at(i, j, u) * load(f + static_cast<std::size_t>(i) * L + u * W);
      for (int u = 0; u < U; ++u) store(g + static_cast<std::size_t>(j) * L + u * W, p[u]);
    }
    for (int j = 0; j < K; ++j) {
      V sum[U] = {};
      for (int i = 0; i < K; ++i)
        for (int u = 0; u < U; ++u) {
          const std::size_t at = static_cast<std::size_t>(i) * L + u * W;
          const V numerator = w.at(j, i, u) * load(later + at), weight = load(g + at);
          const V term = numerator / weight;
          sum[u] += (numerator == 0.0) & (weight == 0.0) ? V{} : term;
        }
      for (int u = 0; u < U; ++u) {
        const std::size_t at = static_cast<std::size_t>(j) * L + u * W;
        store(tau + at, smoothed(sum[u], load(f + at)));
      }
    }
  }

  static bool backward(const Model& m, orvanel_sequence* const* group, int count, int block, const Workspace& work,
                       const volatile int* cancel) {
    const int K = m.K;
    const std::size_t row = static_cast<std::size_t>(K) * L;
    const std::int64_t T = group[0]->steps;
    for (int l = 0; l < count; ++l) {  // the last row of Tau is the last row of F
      const orvanel_sequence& s = *group[l];
      if (s.smoothed == nullptr) continue;
      for (int k = 0; k < K; ++k) {
        const std::size_t last = static_cast<std::size_t>(k) * s.steps + s.steps - 1;
        s.smoothed[last] = s.filtered[last];
      }
    }
    for (std::size_t x = 0; x < row; ++x) work.edge[x] = 1.0;
    int joined = 0;  // lanes whose sequence has step u: they join as u falls to T_l - 1
    for (std::int64_t u1 = T, u0; u1 > 1; u1 = u0) {
      if (cancelled(cancel)) return false;
      u0 = u1 - block > 1 ? u1 - block : 1;
      const int b = static_cast<int>(u1 - u0);
      gather(group, count, K, u0 - 1, b + 1, [](const orvanel_sequence& s) { return s.filtered; }, work.in);
      for (int r = b - 1; r >= 0; --r) {
        const std::int64_t u = u0 + r;
        double* later = r == b - 1 ? work.edge : work.tau + (r + 1) * row;
        for (; joined < count && group[joined]->steps - 1 == u; ++joined)
          for (int k = 0; k < K; ++k)
            later[static_cast<std::size_t>(k) * L + joined] = work.in[(r + 1) * row + static_cast<std::size_t>(k) * L + joined];
        const double* f = work.in + r * row;
        double* g = work.out + r * row;
        double* tau = work.tau + r * row;
        with_weights(m, group, joined, u, work, [&](const auto& w) { backward_step(w, K, f, later, g, tau); });
      }
      for (int l = 0; l < count; ++l) {
        const orvanel_sequence& s = *group[l];
        if (s.smoothed == nullptr) continue;
        scatter(work.out, l, K, u0, b, 1, s.steps, s.predicted, s.steps);
        scatter(work.tau, l, K, u0 - 1, b, 0, s.steps - 1, s.smoothed, s.steps);
      }
      std::memcpy(work.edge, work.tau, row * sizeof(double));
    }
    for (int l = 0; l < count; ++l) {
      const orvanel_sequence& s = *group[l];
      if (s.smoothed != nullptr && s.steps >= 2)
        for (int k = 0; k < K; ++k) s.predicted[static_cast<std::size_t>(k) * s.steps] = 0.0;
    }
    return true;
  }

  // ------------------------------------------------------------------- group

  static bool run(const Model& m, orvanel_sequence* const* group, int count, int block, const Workspace& work,
                  const volatile int* cancel) {
    double log_likelihood[L] = {};
    std::int64_t first_zero[L];
    for (std::int64_t& z : first_zero) z = -1;
    if (!forward(m, group, count, block, work, cancel, log_likelihood, first_zero)) return false;
    bool smoothing = false;
    for (int l = 0; l < count; ++l) smoothing = smoothing || group[l]->smoothed != nullptr;
    if (smoothing && !backward(m, group, count, block, work, cancel)) return false;
    for (int l = 0; l < count; ++l) {
      group[l]->log_likelihood = log_likelihood[l];
      group[l]->first_zero_step = first_zero[l];
    }
    return true;
  }
};

template <int W>
constexpr LaneKernels table() {
  return {W, {&Lanes<W, 1>::run, &Lanes<W, 2>::run, &Lanes<W, 4>::run}};
}

}  // namespace
}  // namespace orvanel::ext
