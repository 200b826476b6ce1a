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
#include "ext/logarithm.hpp"
#include "ext/tuning.hpp"
#include "ext/weights.hpp"
#include "fast/vector.hpp"

namespace orvanel::ext {
namespace {

template <int W, int U>
struct Lanes {
  using V = typename fast::VectorOf<W>::type;
  static constexpr int L = W * U;  // sequences per group

  // Unaligned vectors that may alias the doubles they are loaded from and stored to.
  typedef double Unaligned __attribute__((vector_size(sizeof(V)), aligned(alignof(double)), may_alias));
  static V load(const double* p) { return *reinterpret_cast<const Unaligned*>(p); }
  static void store(double* p, V v) { *reinterpret_cast<Unaligned*>(p) = v; }
  // x in every lane: x - (+0.0) is x for every x, -0.0 included, and compiles to a
  // broadcast where a lane-by-lane splat is assembled in memory.
  static V splat(double x) { return x - V{}; }

  // body<k>() with k = K for the small chains, whose loops then unroll; body<0>() else.
  template <int N = kUnrolledStates, class Body>
  static void with_states(int K, const Body& body) {
    if constexpr (N == 0)
      body.template operator()<0>();
    else if (K == N)
      body.template operator()<N>();
    else
      with_states<N - 1>(K, body);
  }

  // Whether any lane of `count` doubles from p is a zero of either sign.
  static bool any_zero(const double* p, std::size_t count) {
    decltype(V{} == V{}) zero = {};
    for (std::size_t x = 0; x < count; x += W) zero |= load(p + x) == 0.0;
    bool any = false;
    for (int l = 0; l < W; ++l) any = any || zero[l] != 0;
    return any;
  }

  // ------------------------------------------------------------------- weights

  // w(i, k) = base[i + k*sk]: one class's block (sk = K in the host's column-major
  // layout) or, across a restart, one initial column (sk = 0: the earlier state's weight,
  // the same for every later state).
  struct Source {
    const double* base;
    std::ptrdiff_t sk;
    bool operator==(const Source&) const = default;
    double at(int i, int k) const { return base[i + k * sk]; }
  };

  // The transition t -> t+1 of one sequence.
  static Source source(const Model& m, const orvanel_sequence& s, std::int64_t t) {
    const Transition w = SequenceWeights(m, s).at(t);
    return w.restart ? Source{w.column, 0} : Source{w.block, m.K};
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

  // body(weights) with the weights of the transition t -> t+1 of the `active` leading
  // lanes; idle lanes take those of lane 0.
  template <class Body>
  static void with_weights(const Model& m, orvanel_sequence* const* group, int active, std::int64_t t,
                           const Workspace& work, const Body& body) {
    if (shares_weights(m)) return body(Shared{{m.A, m.K}});
    const Source first = source(m, *group[0], t);
    bool shared = true;
    Source sources[L];
    for (int l = 0; l < L; ++l) {
      sources[l] = l < active ? source(m, *group[l], t) : first;
      shared = shared && sources[l] == first;
    }
    if (shared) return body(Shared{first});
    // Each lane's weights into state k run along i: W x W tiles through registers.
    const int K = m.K;
    const auto run = [&](int i, int k) { return work.weights + (static_cast<std::size_t>(i) * K + k) * L; };
    for (int v = 0; v < U; ++v)
      for (int k = 0; k < K; ++k) {
        const double* from[W];
        for (int l = 0; l < W; ++l) from[l] = sources[v * W + l].base + k * sources[v * W + l].sk;
        int i = 0;
        for (; i + W <= K; i += W) {
          V tile[W];
          for (int l = 0; l < W; ++l) tile[l] = load(from[l] + i);
          transpose(tile);
          for (int j = 0; j < W; ++j) store(run(i + j, k) + v * W, tile[j]);
        }
        for (; i < K; ++i)
          for (int l = 0; l < W; ++l) run(i, k)[v * W + l] = from[l][i];
      }
    body(PerLane{work.weights, K});
  }

  // ---------------------------------------------------------- host <-> buffers

  // Rows [lo, hi) of a sequence's T x K host matrix (a null `data`: none).
  struct HostRows {
    const double* data;
    std::int64_t lo, hi;
  };

  // The host matrices of the W lanes of vector v over a block of `rows` steps from t0:
  // lane i's rows [begin[i], end[i]) of the block are its host rows, state k of row r at
  // host[i][k*T[i] + r] (column-major; gather_rows reads row-major ones).
  struct Columns {
    double* host[W];
    std::int64_t T[W];
    int begin[W], end[W];
    int common_begin, common_end;  // rows that every lane has
    std::int64_t t0;

    // Asks for the host rows [t0 + ahead, t0 + ahead + rows) of state k, those of the
    // next block: the L*K columns a call streams are more streams than the hardware
    // prefetcher follows.
    template <bool kToRows>
    void prefetch(int k, std::int64_t ahead, int rows) const {
      for (int i = 0; i < W; ++i) {
        if (host[i] == nullptr) continue;
        const std::int64_t lo = ahead > -t0 ? ahead : -t0, hi = ahead + rows < T[i] - t0 ? ahead + rows : T[i] - t0;
        for (std::int64_t r = lo; r < hi; r += 8) __builtin_prefetch(host[i] + k * T[i] + r, kToRows ? 0 : 1);
      }
    }

    // Whole W x W tiles run through registers, a transpose each; the rest goes element by
    // element. For the gather (kToRows), rows a lane does not have become ones.
    template <bool kToRows>
    void copy(int K, int k, int v, int rows, double* buffer) const {
      const std::size_t stride = static_cast<std::size_t>(K) * L;  // from one buffer row to the next
      double* const first = buffer + static_cast<std::size_t>(k) * L + v * W;
      double* column[W];
      for (int i = 0; i < W; ++i) column[i] = host[i] != nullptr ? host[i] + k * T[i] : nullptr;
      int r = common_begin;
      for (double* at = first + r * stride; r + W <= common_end; r += W, at += W * stride) {
        V m[W];
        if constexpr (kToRows) {
          for (int i = 0; i < W; ++i) m[i] = load(column[i] + r);
          transpose(m);
          for (int j = 0; j < W; ++j) store(at + j * stride, m[j]);
        } else {
          for (int j = 0; j < W; ++j) m[j] = load(at + j * stride);
          transpose(m);
          for (int i = 0; i < W; ++i) store(column[i] + r, m[i]);
        }
      }
      const int tiled_end = r;
      for (r = 0; r < rows; ++r) {
        if (r == common_begin && tiled_end > r) r = tiled_end;
        if (r >= rows) break;
        double* row = first + r * stride;
        for (int i = 0; i < W; ++i) {
          const bool mine = begin[i] <= r && r < end[i];
          if constexpr (kToRows)
            row[i] = mine ? column[i][r] : 1.0;
          else if (mine)
            column[i][r] = row[i];
        }
      }
    }

    // The gather from row-major host matrices, state k of block row r at host[i][r*K + k]
    // (host[i] pointing at row t0): W states of W lanes' rows at a time through registers,
    // a transpose each; the rest, and the rows a lane does not have (ones), element by element.
    void gather_rows(int K, int v, int rows, double* buffer) const {
      const std::size_t stride = static_cast<std::size_t>(K) * L;
      for (int r = 0; r < rows; ++r) {
        double* const row = buffer + r * stride + v * W;
        const std::size_t from = static_cast<std::size_t>(r) * K;
        int k = 0;
        if (common_begin <= r && r < common_end)
          for (; k + W <= K; k += W) {
            V m[W];
            for (int i = 0; i < W; ++i) m[i] = load(host[i] + from + k);
            transpose(m);
            for (int j = 0; j < W; ++j) store(row + static_cast<std::size_t>(k + j) * L, m[j]);
          }
        for (; k < K; ++k)
          for (int i = 0; i < W; ++i)
            row[static_cast<std::size_t>(k) * L + i] = begin[i] <= r && r < end[i] ? host[i][from + k] : 1.0;
      }
    }
  };

  static void transpose(V (&m)[W]) {
    if constexpr (W == 2) {
      const V a = m[0], b = m[1];
      m[0] = __builtin_shufflevector(a, b, 0, 2);
      m[1] = __builtin_shufflevector(a, b, 1, 3);
    } else if constexpr (W == 4) {
      const V t0 = __builtin_shufflevector(m[0], m[1], 0, 4, 2, 6), t1 = __builtin_shufflevector(m[0], m[1], 1, 5, 3, 7);
      const V t2 = __builtin_shufflevector(m[2], m[3], 0, 4, 2, 6), t3 = __builtin_shufflevector(m[2], m[3], 1, 5, 3, 7);
      m[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
      m[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
      m[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
      m[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    } else {  // pairs, then pairs of pairs, then halves: three rounds of two-vector shuffles
      V t[8], u[8];
      for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(m[i], m[i + 1], 0, 8, 2, 10, 4, 12, 6, 14);
        t[i + 1] = __builtin_shufflevector(m[i], m[i + 1], 1, 9, 3, 11, 5, 13, 7, 15);
      }
      for (int i = 0; i < 8; i += 4)
        for (int h = 0; h < 2; ++h) {
          u[i + h] = __builtin_shufflevector(t[i + h], t[i + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
          u[i + h + 2] = __builtin_shufflevector(t[i + h], t[i + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
      for (int h = 0; h < 4; ++h) {
        m[h] = __builtin_shufflevector(u[h], u[h + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        m[h + 4] = __builtin_shufflevector(u[h], u[h + 4], 4, 5, 6, 7, 12, 13, 14, 15);
      }
    }
  }

  // `row_stride`: the distance between two steps' rows in the host matrices, K when they
  // are row-major, 1 when column-major.
  template <class Select>
  static Columns columns(orvanel_sequence* const* group, int count, int v, std::int64_t t0, int rows,
                         std::int64_t row_stride, const Select& select) {
    Columns c;
    c.t0 = t0;
    c.common_begin = 0;
    c.common_end = rows;
    for (int i = 0; i < W; ++i) {
      const int l = v * W + i;
      const HostRows h = l < count ? select(*group[l]) : HostRows{nullptr, 0, 0};
      const auto clip = [&](std::int64_t x) { return static_cast<int>(x < t0 ? 0 : x - t0 > rows ? rows : x - t0); };
      c.begin[i] = clip(h.lo);
      c.end[i] = clip(h.hi);
      if (h.data == nullptr || c.end[i] <= c.begin[i]) c.begin[i] = c.end[i] = 0;
      c.host[i] = c.end[i] > 0 ? const_cast<double*>(h.data) + t0 * row_stride : nullptr;
      c.T[i] = l < count ? group[l]->steps : 0;
      c.common_begin = c.begin[i] > c.common_begin ? c.begin[i] : c.common_begin;
      c.common_end = c.end[i] < c.common_end ? c.end[i] : c.common_end;
    }
    return c;
  }

  // The host arrays a block is copied from or to, and the rows of each they hold.
  enum class Array { Likelihoods, Filtered, Predicted, Smoothed };
  static HostRows host_rows(const orvanel_sequence& s, Array array) {
    switch (array) {
      case Array::Likelihoods: return {s.likelihoods, 0, s.steps};
      case Array::Filtered: return {s.filtered, 0, s.steps};
      case Array::Predicted: return {s.predicted, 1, s.steps};  // row 0 is written apart
      case Array::Smoothed: break;
    }
    return {s.smoothed, 0, s.steps - 1};  // the last row is the last row of F
  }

  // Buffer rows [0, rows) from the host rows [t0, t0 + rows) of `array`, ones elsewhere
  // (to_rows), or back into them; the rows `ahead` rows on, the next such copy's, are
  // asked for on the way. `row_major`: the host matrices are row-major (a gather of the
  // likelihoods only), each lane's block one stream that the hardware follows.
  struct Copy {
    bool to_rows;
    Array array;
    std::int64_t t0;
    int rows;
    double* buffer;
    std::int64_t ahead;
    bool row_major = false;

    void run(orvanel_sequence* const* group, int count, int K) const {
      for (int v = 0; v < U; ++v) {
        const Columns c = columns(group, count, v, t0, rows, row_major ? K : 1,
                                  [&](const orvanel_sequence& s) { return host_rows(s, array); });
        if (row_major) {
          c.gather_rows(K, v, rows, buffer);
          continue;
        }
        for (int k = 0; k < K; ++k)
          if (to_rows) {
            c.template prefetch<true>(k, ahead, rows);
            c.template copy<true>(K, k, v, rows, buffer);
          } else {
            c.template prefetch<false>(k, ahead, rows);
            c.template copy<false>(K, k, v, rows, buffer);
          }
      }
    }
  };

  // The copies of one block's turn, run together before its steps: the gather of the
  // next block and the scatters of the one before. They wait on memory either way, and
  // all at once they keep more of it in flight (bench/NOTES.md, "The second library's
  // copies").
  class Copies {
   public:
    Copies(orvanel_sequence* const* group, int count, int K) : group(group), count(count), K(K) {}

    void add(const Copy& copy) { copies[n++] = copy; }
    void run() const {
      for (int c = 0; c < n; ++c) copies[c].run(group, count, K);
    }

   private:
    orvanel_sequence* const* group;
    int count, K;
    Copy copies[3];
    int n = 0;
  };

  static void copy_now(orvanel_sequence* const* group, int count, int K, const Copy& copy) {
    copy.run(group, count, K);
  }

  // ------------------------------------------------------------------ forward

  // Row 0: F[0][i] = (w0(i)*E[0][i]) / s, s = sum_i (w0(i)*E[0][i]).
  static void initial_row(const Model& m, orvanel_sequence* const* group, int count, const double* e, double* f,
                          const Workspace& work) {
    const int K = m.K;
    double* w0 = work.weights;  // K runs of L
    for (int l = 0; l < L; ++l) {
      const double* column = SequenceWeights(m, *group[l < count ? l : 0]).initial();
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
  // the numerators. kK > 0: K known at compile time, the loops unrolled.
  template <int kK, class Weights>
  static void forward_step(const Weights& w, int runtime_K, const double* x, const double* e, double* f,
                           const Workspace& work) {
    const int K = kK > 0 ? kK : runtime_K;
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

  // sum[l] += log(c[l]) (+ shift[l] for logs) for the `active` leading lanes; the
  // others add -0.0, which changes no sum.
  static void add_logs(const double* c, const double* shift, bool logs, int active, V (&sum)[U]) {
    V lane;
    for (int l = 0; l < W; ++l) lane[l] = l;
    for (int u = 0; u < U; ++u) {
      V term = natural_log(load(c + u * W));
      if (logs) term += load(shift + u * W);
      sum[u] += lane + u * W < active ? term : splat(-0.0);
    }
  }

  static bool forward(const Model& m, orvanel_sequence* const* group, int count, int block, const Workspace& work,
                      const volatile int* cancel, V (&log_likelihood)[U], std::int64_t (&first_zero)[L]) {
    const int K = m.K;
    const std::size_t row = static_cast<std::size_t>(K) * L;
    const std::int64_t T = group[0]->steps;
    const auto steps_from = [&](std::int64_t t0) { return T - t0 < block ? static_cast<int>(T - t0) : block; };
    const auto gather = [&](std::int64_t t0, int n) {
      return Copy{true, Array::Likelihoods, t0, steps_from(t0), work.in[n], block, m.rows};
    };
    const auto scatter = [&](std::int64_t t0, int n) {
      return Copy{false, Array::Filtered, t0, steps_from(t0), work.out[n], block};
    };
    copy_now(group, count, K, gather(0, 0));
    int active = count;  // lanes whose sequence has step t: a prefix, as lengths fall
    int n = 0;           // the buffers of the block being computed
    for (std::int64_t t0 = 0; t0 < T; t0 += block, n ^= 1) {
      if (cancelled(cancel)) return false;
      const int b = steps_from(t0);
      Copies copies(group, count, K);
      if (t0 + b < T) copies.add(gather(t0 + b, n ^ 1));
      if (t0 > 0) copies.add(scatter(t0 - block, n ^ 1));
      copies.run();
      for (int r = 0; r < b; ++r) {
        const std::int64_t t = t0 + r;
        while (group[active - 1]->steps <= t) --active;
        double* e = work.in[n] + r * row;
        double* f = work.out[n] + r * row;
        double shift[L] = {};
        if (m.logs)
          for (int u = 0; u < U; ++u) store(shift + u * W, exponentiate_rows<V>(e + u * W, K, L));
        if (t == 0) {
          initial_row(m, group, count, e, f, work);
        } else {
          const double* x = r > 0 ? f - row : work.out[n ^ 1] + (block - 1) * row;
          with_weights(m, group, active, t - 1, work, [&](const auto& w) {
            with_states(K, [&]<int kK>() { forward_step<kK>(w, K, x, e, f, work); });
          });
        }
        add_logs(work.c, shift, m.logs, active, log_likelihood);
        if (any_zero(work.c, L))
          for (int l = 0; l < active; ++l)
            if (work.c[l] == 0.0 && first_zero[l] < 0) first_zero[l] = t;
      }
      if (t0 + b == T) copy_now(group, count, K, scatter(t0, n));
    }
    return true;
  }

  // ----------------------------------------------------------------- backward

  // Lane by lane sum*f, but +0.0 where f is a zero and the sum an infinity: a state the
  // filter ruled out stays ruled out.
  static V smoothed(V sum, V f) {
    const V infinity = splat(__builtin_inf());
    return ((f == 0.0) & ((sum == infinity) | (sum == -infinity))) ? V{} : sum * f;
  }

  // Row u of G and row u-1 of Tau from row u-1 of F and row u of Tau (`later`):
  //   G[u][j]     = sum_i (w(i, j)*F[u-1][i])
  //   Tau[u-1][j] = (sum_i ((w(j, i)*Tau[u][i]) / G[u][i]))*F[u-1][j], 0/0 terms as +0.0.
  // The two rules for zeros cost a test per term and per state, so they are taken only
  // in the steps whose row of G (kZeroG) or of F (kZeroF) has a zero; elsewhere they
  // change no bit.
  template <int kK, bool kZeroG, bool kZeroF, class Weights>
  static void smooth_step(const Weights& w, int runtime_K, const double* f, const double* later, const double* g,
                          double* tau) {
    const int K = kK > 0 ? kK : runtime_K;
    for (int j = 0; j < K; ++j) {
      V sum[U] = {};
      for (int i = 0; i < K; ++i)
        for (int u = 0; u < U; ++u) {
          const std::size_t at = static_cast<std::size_t>(i) * L + u * W;
          const V numerator = w.at(j, i, u) * load(later + at), weight = load(g + at);
          if constexpr (kZeroG)
            sum[u] += ((numerator == 0.0) & (weight == 0.0)) ? V{} : numerator / weight;
          else
            sum[u] += numerator / weight;
        }
      for (int u = 0; u < U; ++u) {
        const std::size_t at = static_cast<std::size_t>(j) * L + u * W;
        store(tau + at, kZeroF ? smoothed(sum[u], load(f + at)) : sum[u] * load(f + at));
      }
    }
  }

  template <int kK, class Weights>
  static void backward_step(const Weights& w, int runtime_K, const double* f, const double* later, double* g,
                            double* tau) {
    const int K = kK > 0 ? kK : runtime_K;
    for (int j = 0; j < K; ++j) {
      V p[U] = {};
      for (int i = 0; i < K; ++i)
        for (int u = 0; u < U; ++u) p[u] += w.at(i, j, u) * load(f + static_cast<std::size_t>(i) * L + u * W);
      for (int u = 0; u < U; ++u) store(g + static_cast<std::size_t>(j) * L + u * W, p[u]);
    }
    const std::size_t row = static_cast<std::size_t>(K) * L;
    const bool zero_g = any_zero(g, row), zero_f = any_zero(f, row);
    if (zero_g && zero_f)
      smooth_step<kK, true, true>(w, K, f, later, g, tau);
    else if (zero_g)
      smooth_step<kK, true, false>(w, K, f, later, g, tau);
    else if (zero_f)
      smooth_step<kK, false, true>(w, K, f, later, g, tau);
    else
      smooth_step<kK, false, false>(w, K, f, later, g, tau);
  }

  // The rows of each sequence that the backward pass does not compute: the last row of
  // Tau, the last row of F; the first row of G, zeros. (A sequence smoothed without G,
  // whose caller sums G again from F where it needs it, keeps a null predicted.)
  static void last_rows(orvanel_sequence* const* group, int count, int K) {
    for (int l = 0; l < count; ++l) {
      const orvanel_sequence& s = *group[l];
      if (s.smoothed == nullptr) continue;
      for (int k = 0; k < K; ++k) {
        const std::size_t last = static_cast<std::size_t>(k) * s.steps + s.steps - 1;
        s.smoothed[last] = s.filtered[last];
      }
    }
  }
  static void first_rows(orvanel_sequence* const* group, int count, int K) {
    for (int l = 0; l < count; ++l) {
      const orvanel_sequence& s = *group[l];
      if (s.predicted != nullptr && s.smoothed != nullptr && s.steps >= 2)
        for (int k = 0; k < K; ++k) s.predicted[static_cast<std::size_t>(k) * s.steps] = 0.0;
    }
  }

  static bool backward(const Model& m, orvanel_sequence* const* group, int count, int block, const Workspace& work,
                       const volatile int* cancel) {
    const int K = m.K;
    const std::size_t row = static_cast<std::size_t>(K) * L;
    const std::int64_t T = group[0]->steps;
    last_rows(group, count, K);
    // Blocks of transitions u0-1 -> u0 .. u1-1 -> u1-1, from the last down; a block holds
    // rows u0-1 .. u1-1 of F, rows u0 .. u1-1 of G and rows u0-1 .. u1-2 of Tau.
    const auto first_of = [&](std::int64_t u1) { return u1 - block > 1 ? u1 - block : std::int64_t{1}; };
    const auto gather = [&](std::int64_t u1, int n) {
      const std::int64_t u0 = first_of(u1);
      return Copy{true, Array::Filtered, u0 - 1, static_cast<int>(u1 - u0) + 1, work.in[n], -block};
    };
    const auto scatters = [&](Copies& copies, std::int64_t u1, int n) {
      const std::int64_t u0 = first_of(u1);
      const int b = static_cast<int>(u1 - u0);
      copies.add({false, Array::Predicted, u0, b, work.out[n], -block});
      copies.add({false, Array::Smoothed, u0 - 1, b, work.tau[n], -block});
    };
    if (T > 1) copy_now(group, count, K, gather(T, 0));
    for (std::size_t x = 0; x < row; ++x) work.edge[x] = 1.0;
    int joined = 0;  // lanes whose sequence has step u: they join as u falls to T_l - 1
    int n = 0;       // the buffers of the block being computed
    for (std::int64_t u1 = T, u0; u1 > 1; u1 = u0, n ^= 1) {
      if (cancelled(cancel)) return false;
      u0 = first_of(u1);
      const int b = static_cast<int>(u1 - u0);
      Copies copies(group, count, K);
      if (u0 > 1) copies.add(gather(u0, n ^ 1));
      if (u1 < T) scatters(copies, u1 + block, n ^ 1);
      copies.run();
      for (int r = b - 1; r >= 0; --r) {
        const std::int64_t u = u0 + r;
        double* later = r < b - 1 ? work.tau[n] + (r + 1) * row : u1 == T ? work.edge : work.tau[n ^ 1];
        for (; joined < count && group[joined]->steps - 1 == u; ++joined)
          for (int k = 0; k < K; ++k)
            later[static_cast<std::size_t>(k) * L + joined] =
                work.in[n][(r + 1) * row + static_cast<std::size_t>(k) * L + joined];
        const double* f = work.in[n] + r * row;
        double* g = work.out[n] + r * row;
        double* tau = work.tau[n] + r * row;
        with_weights(m, group, joined, u - 1, work, [&](const auto& w) {
          with_states(K, [&]<int kK>() { backward_step<kK>(w, K, f, later, g, tau); });
        });
      }
      if (u0 == 1) {
        Copies last(group, count, K);
        scatters(last, u1, n);
        last.run();
      }
    }
    first_rows(group, count, K);
    return true;
  }

  // ------------------------------------------------------------------- group

  static bool run(const Model& m, orvanel_sequence* const* group, int count, int block, const Workspace& work,
                  const volatile int* cancel) {
    V log_likelihood[U] = {};
    std::int64_t first_zero[L];
    for (std::int64_t& z : first_zero) z = -1;
    if (!forward(m, group, count, block, work, cancel, log_likelihood, first_zero)) return false;
    bool smoothing = false;
    for (int l = 0; l < count; ++l) smoothing = smoothing || group[l]->smoothed != nullptr;
    if (smoothing && !backward(m, group, count, block, work, cancel)) return false;
    for (int l = 0; l < count; ++l) {
      group[l]->log_likelihood = log_likelihood[l / W][l % W];
      group[l]->first_zero_step = first_zero[l];
    }
    return true;
  }
};

// W consecutive steps across a vector's lanes, each lane one step's row of K states T
// apart; the last steps one at a time.
template <int W>
void exponentiate_steps(double* x, int K, std::size_t T, std::int64_t first, std::int64_t last, double* shifts) {
  using V = typename fast::VectorOf<W>::type;
  typedef double Unaligned __attribute__((vector_size(sizeof(V)), aligned(alignof(double)), may_alias));
  std::int64_t t = first;
  for (; t + W <= last; t += W) *reinterpret_cast<Unaligned*>(shifts + t) = exponentiate_rows<V>(x + t, K, T);
  for (; t < last; ++t) shifts[t] = exponentiate_row(x + t, K, T);
}

template <int W>
constexpr LaneKernels table() {
  return {W, {&Lanes<W, 1>::run, &Lanes<W, 2>::run, &Lanes<W, 4>::run}, &exponentiate_steps<W>};
}

}  // namespace
}  // namespace orvanel::ext
