// The step kernels, written once over vectors of W lanes and compiled once per
// instruction set (steps_*.cpp). Each lane is one state and sums over the other
// states in ascending order from +0.0, multiplying and adding separately, so that
// every lane computes exactly the definitions of the forward and the backward
// recursion; the 0/0 term and the smoothed weight of a ruled-out state are the rules
// of model/sums.hpp themselves, taken lane by lane.
//
// Everything here has internal linkage: a function compiled for one instruction set
// must never stand in for its twin compiled for another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "fast/kernels.hpp"
#include "fast/vector.hpp"
#include "model/sums.hpp"

namespace orvanel::fast {
namespace {

template <int W>
struct Steps {
  using V = typename VectorOf<W>::type;

  // Unaligned accesses only: the host's stack need not be aligned to the vector width.
  static V load(const double* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(double* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
  // Every lane x: a shuffle of lane 0, which GCC emits as one broadcast (a load of x,
  // when x comes from memory), where a loop over the lanes becomes three instructions.
  static V splat(double x) { return splat(x, std::make_index_sequence<W>()); }
  template <std::size_t... kLane>
  static V splat(double x, std::index_sequence<kLane...>) {
    const V first = {x};
    return __builtin_shufflevector(first, first, (kLane * 0)...);
  }
  // Lane L of v in every lane, shuffled within the register: a value on the chain from
  // one step to the next need not go through memory first.
  template <int L>
  static V lane(V v) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return __builtin_shufflevector(v, v, (static_cast<void>(I), L)...);
    }(std::make_index_sequence<W>());
  }

  // Lane L of each pair of lanes in both lanes of the pair.
  template <int L>
  static V in_pairs(V v) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return __builtin_shufflevector(v, v, static_cast<int>(I & ~std::size_t{1}) + L...);
    }(std::make_index_sequence<W>());
  }

  // Runs body<U>(v) over the vectors [begin, end) in chunks of U, U halving for the rest;
  // `reversed` takes the chunks from the last to the first.
  template <int U, class Body>
  [[gnu::always_inline]] static void in_chunks(int begin, int end, const Body& body, bool reversed = false) {
    const int whole = begin + (end - begin) / U * U;
    if (!reversed)
      for (int v = begin; v < whole; v += U) body.template operator()<U>(v);
    if constexpr (U > 1) in_chunks<U / 2>(whole, end, body, reversed);
    if (reversed)
      for (int v = whole - U; v >= begin; v -= U) body.template operator()<U>(v);
  }

  // body<k>() for the k in 1..N that equals K.
  template <int N, class Body>
  static void with_constant(int K, const Body& body) {
    if constexpr (N >= 1) {
      if (K == N)
        body.template operator()<N>();
      else
        with_constant<N - 1>(K, body);
    }
  }

  static double dot(const double* w, const double* x, int K) {
    double sum = 0.0;
    for (int i = 0; i < K; ++i) sum += w[i] * x[i];
    return sum;
  }

  // finish(v, P) for every vector v of P[j] = sum over i of w[i*stride + j]*x[i], in
  // chunks of up to kChunk vectors, and alongside() once per term of each sum, free work
  // for the pipes the sums leave idle. Calls that alternate `reversed` start with the
  // weights the call before ended with, which are still in the nearest cache when all of
  // them are not.
  template <int kChunk, class Finish, class Alongside>
  static void predict(const double* w, std::size_t stride, const double* x, int K, int vectors, bool reversed,
                      const Finish& finish, const Alongside& alongside) {
    in_chunks<kChunk>(0, vectors, [&]<int U>(int v) __attribute__((always_inline)) {
      V sum[U] = {};
      for (int i = 0; i < K; ++i) {
        const double xi = x[i];  // a scalar operand: one broadcast load
        const double* wi = w + i * stride + static_cast<std::size_t>(v) * W;
        for (int u = 0; u < U; ++u) sum[u] += load(wi + u * W) * xi;
        alongside();
      }
      for (int u = 0; u < U; ++u) finish(v + u, sum[u]);
    }, reversed);
  }

  // Row t of a host matrix of K <= W columns, its lanes T apart; lanes past K are +0.0.
  template <int K>
  static V load_row(const double* host, int t, std::size_t T) {
    V v = {};
    for (int k = 0; k < K; ++k) v[k] = host[t + k * T];
    return v;
  }
  template <int K>
  static void store_row(double* host, int t, std::size_t T, V v) {
    for (int k = 0; k < K; ++k) host[t + k * T] = v[k];
  }

  // Rows t .. t+W-1 of the same matrix, rows[s] being row t+s: one store of W steps per
  // column after a transposition in registers. Lanes past K are never written.
  template <int K>
  static void store_rows(double* host, int t, std::size_t T, V (&rows)[W]) {
    transpose<1>(rows);
    for (int k = 0; k < K; ++k) store(host + t + k * T, rows[k]);
  }

  // Lane l of v[k] to lane k of v[l]: each round swaps the blocks of D lanes between
  // the vectors D apart, D = 1, 2, .. W/2.
  template <int D>
  static void transpose(V (&v)[W]) {
    [&]<std::size_t... L>(std::index_sequence<L...>) {
      for (int k = 0; k < W; ++k)
        if ((k & D) == 0) {
          const V low = v[k], high = v[k + D];
          v[k] = __builtin_shufflevector(low, high, static_cast<int>((L & D) != 0 ? W + L - D : L)...);
          v[k + D] = __builtin_shufflevector(low, high, static_cast<int>((L & D) != 0 ? W + L : L + D)...);
        }
    }(std::make_index_sequence<W>());
    if constexpr (2 * D < W) transpose<2 * D>(v);
  }

  // Whether a filtered weight is zero: only there can the rule of model::smoothed differ
  // from the plain product. F is known ahead of the chain of dependent steps, so a branch
  // on it keeps the rule's operations off that chain. In a row of K lanes held in a
  // register, and in `count` whole vectors of buffer rows whose padding is not zero:
  template <int K>
  static bool any_zero(V f) {
    bool zero = false;
    for (int k = 0; k < K; ++k) zero |= f[k] == 0.0;
    return zero;
  }
  using Bits = decltype(V{} == V{});
  static bool any(Bits b) {
    for (int l = 0; l < W; ++l)
      if (b[l] != 0) return true;
    return false;
  }
  static bool any_zero(const double* f, int count) {
    Bits zero = {};
    for (int v = 0; v < count; ++v) zero |= load(f + v * W) == 0.0;
    return any(zero);
  }

  // P[j] of every lane j over the transition w, from the row x of the earlier step:
  // finish(v, P) for each vector v. Across a restart, one weight for every state.
  template <int kChunk, class Finish, class Alongside>
  static void predict_row(const Weights& w, int padded, const double* x, int K, int vectors, bool reversed,
                          const Finish& finish, const Alongside& alongside) {
    if (w.restart != nullptr) {
      const V p = splat(dot(w.restart, x, K));
      for (int v = 0; v < vectors; ++v) finish(v, p);
    } else {
      predict<kChunk>(w.rows, padded, x, K, vectors, reversed, finish, alongside);
    }
  }

  // The same for a row of K <= W states held in a register.
  template <int K>
  static V predict_in_register(const Weights& w, V x) {
    if (w.restart != nullptr) {
      double p = 0.0;
      for (int i = 0; i < K; ++i) p += w.restart[i] * x[i];
      return splat(p);
    }
    // Lane 1 of two states, for the lanes that matter, is a shuffle within pairs of
    // lanes: half the latency of a broadcast across the vector.
    V p = {};
    for (int i = 0; i < K; ++i)
      p += load(w.rows + i * W) * (i == 0 ? lane<0>(x) : K <= 2 ? in_pairs<1>(x) : splat(x[i]));
    return p;
  }

  // ------------------------------------------------------------------ forward

  // The forward steps of K <= W states, one vector, on the host's columns: the row stays
  // in a register from one step to the next and the host's rows are read and written
  // beside the chain of steps, which bounds small chains.
  template <int K>
  static void forward_in_registers(const Transitions& tr, int t_begin, int t_end, const double* previous,
                                   const double* E, double* F, std::size_t T) {
    V x = load(previous);
    for (int t = t_begin; t < t_end; ++t) {
      const V numerators = predict_in_register<K>(tr.at(t - 1), x) * load_row<K>(E, t, T);
      double c = 0.0;
      for (int k = 0; k < K; ++k) c += numerators[k];
      // Divided by the scalar c, which the compiler broadcasts with one instruction on
      // the chain between the steps.
      x = numerators / c;
      store_row<K>(F, t, T, x);
    }
  }

  static void forward_in_columns(const Transitions& tr, int t_begin, int t_end, const double* previous,
                                 const double* E, double* F, int T) {
    with_constant<W>(tr.K, [&]<int k>() { forward_in_registers<k>(tr, t_begin, t_end, previous, E, F, T); });
  }

  static void forward(const Transitions& tr, int t_begin, int t_end, const double* previous, const double* E,
                      double* F, const InterleavedWork& interleaved) {
    const int vectors = tr.padded / W;
    if (vectors <= kRowInRegisters) {
      with_constant<kRowInRegisters>(vectors, [&]<int N>() {
        forward_in_vectors<N>(tr, t_begin, t_end, previous, E, F, interleaved);
      });
      return;
    }
    // Chunks of eight vectors while a class's weights fit the nearest cache, of four past
    // it (bench/NOTES.md, "Where the constants come from").
    constexpr std::size_t kNearestCache = 32 << 10;
    if (static_cast<std::size_t>(tr.K) * tr.padded * sizeof(double) > kNearestCache)
      forward_in_chunks<4>(tr, t_begin, t_end, previous, E, F, interleaved);
    else
      forward_in_chunks<8>(tr, t_begin, t_end, previous, E, F, interleaved);
  }

  // Rows of up to this many vectors are computed in registers, one step after another.
  static constexpr int kRowInRegisters = 8;

  // The forward steps of a row of N vectors: the predicted weights and the numerators
  // stay in registers, c_t is summed from their lanes, and the first vector of each row
  // of F is broadcast from the register that the division left it in, so that the only
  // trips through memory on the chain from one step to the next are the later lanes of
  // the row, whose loads the first lanes' terms cover.
  template <int N>
  static void forward_in_vectors(const Transitions& tr, int t_begin, int t_end, const double* previous,
                                 const double* E, double* F, const InterleavedWork& interleaved) {
    const int K = tr.K, n = tr.padded;
    Pace pace(interleaved, t_end - t_begin);
    V first = load(previous);
    for (int t = t_begin; t < t_end; ++t, previous = F, E += n, F += n) {
      const Weights w = tr.at(t - 1);
      V numerators[N];
      if (w.restart != nullptr) {
        const V p = splat(dot(w.restart, previous, K));
        for (int v = 0; v < N; ++v) numerators[v] = p * load(E + v * W);
      } else {
        V sum[N] = {};
        for (int i = 0; i < W && i < K; ++i) {
          const V xi = i == 0 ? lane<0>(first) : splat(first[i]);
          for (int v = 0; v < N; ++v) sum[v] += load(w.rows + i * n + v * W) * xi;
        }
        for (int i = W; i < K; ++i) {
          const double xi = previous[i];  // a scalar operand: one broadcast load
          for (int v = 0; v < N; ++v) sum[v] += load(w.rows + i * n + v * W) * xi;
        }
        for (int v = 0; v < N; ++v) numerators[v] = sum[v] * load(E + v * W);
      }
      // In rows of up to three vectors the copies run before c_t's chain of dependent
      // adds, beside it, rather than behind the division; in longer rows, whose sums keep
      // the pipes busy, after the step (bench/NOTES.md, "Backward rows of known width,
      // longer backward blocks, rings for aliased columns").
      constexpr bool kCopiesBeforeChain = N <= 3;
      if (kCopiesBeforeChain) pace.run_due();
      double c = 0.0;
      for (int v = 0; v < N; ++v)
        for (int l = 0; l < W && v * W + l < K; ++l) c += numerators[v][l];
      for (int v = 0; v < N; ++v) {
        const V f = numerators[v] / c;
        store(F + v * W, f);
        if (v == 0) first = f;
      }
      if (!kCopiesBeforeChain) pace.run_due();
    }
  }

  template <int kChunk>
  static void forward_in_chunks(const Transitions& tr, int t_begin, int t_end, const double* previous,
                                const double* E, double* F, const InterleavedWork& interleaved) {
    const int K = tr.K, n = tr.padded, vectors = n / W;
    Pace pace(interleaved, t_end - t_begin);
    for (int t = t_begin; t < t_end; ++t, previous = F, E += n, F += n) {
      // Row t first holds the numerators P_t(k)*E[t][k], then their quotients by c_t.
      // c_t is summed in ascending k while the later numerators are still being
      // computed: the lanes of a finished chunk join it one per term of the next.
      double c = 0.0;
      int summed = 0, ready = 0;
      predict_row<kChunk>(
          tr.at(t - 1), n, previous, K, vectors, false,
          [&](int v, V p) {
            store(F + v * W, p * load(E + v * W));
            ready = (v + 1) * W < K ? (v + 1) * W : K;
          },
          [&] {
            if (summed < ready) c += F[summed++];
          });
      while (summed < K) c += F[summed++];
      for (int v = 0; v < vectors; ++v) store(F + v * W, load(F + v * W) / c);
      pace.run_due();
    }
  }

  // ----------------------------------------------------------------- backward

  // tau[j] = smoothed(sum over i of term((w_i[j]*later[i]), g[i]), f[j]) with
  // w_i = w + i*step; with kAhead, in the same pass over i, the predicted weights
  // ahead[j] = sum over i of rows[i*padded + j]*x[i] of the row before. Both sums keep
  // their accumulators in registers; the multiplies and adds of the second fill the
  // pipes while the divider works through the first. kVectors > 0: rows of that many
  // vectors, `step` their padded width and no weight of g zero, so that every term is
  // the plain quotient and every offset a constant. Returns whether a weight of `ahead`
  // is zero, `last` marking the lanes of a row's last vector that hold states.
  template <bool kZeroInF, bool kAhead, int kVectors>
  [[gnu::always_inline]] static bool smooth(const double* w, std::size_t step, const double* later, const double* g,
                                            const double* f, int K, int vectors, double* tau, const double* rows,
                                            const double* x, double* ahead, Bits last) {
    if constexpr (kVectors > 0) vectors = kVectors, step = kVectors * W;
    Bits zero = {};
    const auto chunk = [&]<int U>(int v) __attribute__((always_inline)) {
      V sum[U] = {}, predicted[U] = {};
      const std::size_t at = static_cast<std::size_t>(v) * W;
      for (int i = 0; i < K; ++i) {
        const double gi = g[i];
        const V ti = splat(later[i]);
        const double* wi = w + i * step + at;
        // A non-zero weight makes every term of the chunk the plain quotient: the rule
        // is decided once for them, not once per vector.
        if (kVectors > 0 || gi != 0.0) {
          const V di = splat(gi);
          for (int u = 0; u < U; ++u) sum[u] += (load(wi + u * W) * ti) / di;
        } else {
          for (int u = 0; u < U; ++u) sum[u] += model::backward_term(load(wi + u * W) * ti, gi);
        }
        if constexpr (kAhead) {
          const double xi = x[i];  // a scalar operand: one broadcast load
          const double* ri = rows + static_cast<std::size_t>(i) * vectors * W + at;
          for (int u = 0; u < U; ++u) predicted[u] += load(ri + u * W) * xi;
        }
      }
      for (int u = 0; u < U; ++u) {
        const V fv = load(f + (v + u) * W);
        store(tau + (v + u) * W, kZeroInF ? model::smoothed(sum[u], fv) : sum[u] * fv);
        if constexpr (kAhead) {
          store(ahead + (v + u) * W, predicted[u]);
          zero |= zero_lanes(predicted[u], v + u + 1 == vectors, last);
        }
      }
    };
    // Chunks of at most half a row and four vectors: the first chunk's vectors of tau are
    // final while the later chunks still divide, and the next step's first terms need
    // only those, so they reach the divider before this step's last quotients leave it.
    if (vectors <= 2)
      in_chunks<1>(0, vectors, chunk);
    else if (vectors <= 4)
      in_chunks<2>(0, vectors, chunk);
    else
      in_chunks<4>(0, vectors, chunk);
    return any(zero);
  }

  // The backward steps of K <= W states on the host's columns, the row of Tau kept in a
  // register.
  template <int K>
  static void backward_in_registers(const Transitions& tr, int u_begin, int u_end, const double* F,
                                    const double* next, double* G, double* Tau, std::size_t T) {
    // put_g(u, row u of G) and put_tau(u-1, row u-1 of Tau) at each step u.
    const auto steps = [&](const auto& put_g, const auto& put_tau) {
      V later = load(next);
      for (int u = u_end - 1; u >= u_begin; --u) {
        const Weights w = tr.at(u - 1);
        const V f = load_row<K>(F, u - 1, T);
        const V g = predict_in_register<K>(w, f);
        put_g(u, g);
        V sum = {};
        for (int i = 0; i < K; ++i)
          sum += model::backward_term(load(w.columns + i * w.column_step) * splat(later[i]), g[i]);
        later = any_zero<K>(f) ? model::smoothed(sum, f) : sum * f;
        put_tau(u - 1, later);
      }
    };
    // The rows of G and Tau go through rings only where that pays: the lines of F, G and
    // Tau at one step, 3K of them, fall in one set of the 8-way first-level cache when
    // the columns lie a multiple of its 4 KiB span apart, give or take two rows, and
    // evict each other from one step to the next; elsewhere the rings, and the test of
    // each row against theirs, cost time, hence two loops (bench/NOTES.md, "Backward
    // rows of known width, longer backward blocks, rings for aliased columns").
    const std::size_t rows_off = T % (4096 / sizeof(double));
    if (3 * K > 8 && (rows_off <= 2 || rows_off + 2 >= 4096 / sizeof(double))) {
      Staged staged_g(G, u_begin, u_end, T), staged_tau(Tau, u_begin - 1, u_end - 1, T);
      steps([&](int u, V g) { staged_g.template put<K>(u, g); }, [&](int t, V tau) { staged_tau.template put<K>(t, tau); });
    } else {
      steps([&](int u, V g) { store_row<K>(G, u, T, g); }, [&](int t, V tau) { store_row<K>(Tau, t, T, tau); });
    }
  }

  static constexpr std::size_t kLine = 64;  // bytes per cache line

  // Rows [begin, end) of a host matrix of K <= W columns, written from the last to the
  // first: the rows of each whole cache line of column 0 wait in a ring of kRun rows
  // until the line is complete, then go out in one store per W rows and column, so that
  // a line of every column is written in one burst, not a row per step. Rows outside
  // whole lines are stored one by one.
  struct Staged {
    static constexpr int kRun = kLine / sizeof(double);
    double* host;
    std::size_t T;
    int low, high;  // rows [low, high) go through the ring
    V ring[kRun];

    Staged(double* host, int begin, int end, std::size_t T) : host(host), T(T) {
      const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(host);
      if (at % sizeof(double) != 0) {
        low = high = begin;
        return;
      }
      const int skip = static_cast<int>((kLine - at % kLine) % kLine / sizeof(double));  // rows to the first line
      low = begin + (skip - begin % kRun + kRun) % kRun;
      high = low + (end - low) / kRun * kRun;
      if (high <= low) low = high = begin;
    }

    template <int K>
    void put(int t, V row) {
      if (t < low || t >= high) {
        store_row<K>(host, t, T, row);
        return;
      }
      ring[(t - low) % kRun] = row;
      if ((t - low) % kRun != 0) return;
      for (int p = 0; p < kRun / W; ++p) {
        V rows[W];
        for (int s = 0; s < W; ++s) rows[s] = ring[p * W + s];
        store_rows<K>(host, t + p * W, T, rows);
      }
    }
  };

  static void backward_in_columns(const Transitions& tr, int u_begin, int u_end, const double* F, const double* next,
                                  double* G, double* Tau, int T) {
    with_constant<W>(tr.K, [&]<int k>() { backward_in_registers<k>(tr, u_begin, u_end, F, next, G, Tau, T); });
  }

  static void backward(const Transitions& tr, int u_begin, int u_end, const double* F, const double* next, double* G,
                       double* Tau) {
    const int vectors = tr.padded / W;
    if (any_zero(F, (u_end - u_begin) * vectors))
      backward_rows<true, 0>(tr, u_begin, u_end, F, next, G, Tau);
    else if (vectors <= kRowInRegisters)
      with_constant<kRowInRegisters>(vectors, [&]<int N>() {
        backward_rows<false, (N > 1 ? N : 0)>(tr, u_begin, u_end, F, next, G, Tau);
      });
    else
      backward_rows<false, 0>(tr, u_begin, u_end, F, next, G, Tau);
  }

  // The steps of rows of a known width that take the rules: rare, kept out of line.
  template <bool kZeroInF, bool kAhead>
  [[gnu::noinline]] static bool smooth_with_rules(const double* w, std::size_t step, const double* later,
                                                  const double* g, const double* f, int K, int vectors, double* tau,
                                                  const double* rows, const double* x, double* ahead, Bits last) {
    return smooth<kZeroInF, kAhead, 0>(w, step, later, g, f, K, vectors, tau, rows, x, ahead, last);
  }

  // A row of G not summed beside the quotients of the row after it (once per block, and
  // after a restart), out of line; whether a weight of it is zero.
  [[gnu::noinline]] static bool predict_alone(const Weights& w, int n, const double* f, int K, int vectors,
                                              bool reversed, double* g, Bits last) {
    Bits zero = {};
    predict_row<8>(w, n, f, K, vectors, reversed, [&](int v, V p) {
      store(g + v * W, p);
      zero |= zero_lanes(p, v + 1 == vectors, last);
    }, [] {});
    return any(zero);
  }

  // The lanes of v that hold a zero weight; in the last vector of a row, only those of
  // `last`, the lanes that hold one of K states.
  static Bits zero_lanes(V v, bool is_last, Bits last) {
    Bits zero = v == 0.0;
    if (is_last) zero &= last;
    return zero;
  }

  // The lanes of a row's last vector that hold one of K states.
  static Bits states_in_last(int K, int vectors) {
    Bits last = {};
    for (int l = 0; l < W; ++l) last[l] = (vectors - 1) * W + l < K ? -1 : 0;
    return last;
  }

  // kZeroInF: whether a filtered weight of the block is zero; kVectors > 0: the rows'
  // vectors, known at compile time for the steps whose quotients are all plain.
  template <bool kZeroInF, int kVectors>
  static void backward_rows(const Transitions& tr, int u_begin, int u_end, const double* F, const double* next,
                            double* G, double* Tau) {
    const int K = tr.K, n = tr.padded, vectors = n / W;
    const Bits last = states_in_last(K, vectors);
    bool predicted = false;  // row u of G was computed beside the quotients of row u+1
    bool zero_in_g = false;  // and a weight of it is zero
    for (int u = u_end - 1; u >= u_begin; --u) {
      const std::size_t row = static_cast<std::size_t>(u - u_begin) * n;
      const double* f = F + row;  // row u-1 of F
      double* g = G + row;        // row u of G
      double* tau = Tau + row;    // row u-1 of Tau
      const double* later = u + 1 == u_end ? next : tau + n;
      const Weights w = tr.at(u - 1);
      if (!predicted) zero_in_g = predict_alone(w, n, f, K, vectors, u % 2, g, last);
      // Row u-1 of G needs only row u-2 of F: it is summed beside the quotients of row u.
      const Weights earlier = u - 1 >= u_begin ? tr.at(u - 2) : Weights{};
      predicted = earlier.rows != nullptr;
      // The quotients of a row are all plain when no weight of g is zero: a branch on
      // data known before the step, off the chain between the steps.
      const bool plain = kVectors > 0 && w.restart == nullptr && !zero_in_g;
      // N < 0: the steps with the rules out of line.
      const auto smooth_row = [&]<bool kAhead, int N>(const double* rows, const double* x, double* ahead) {
        if constexpr (N < 0)
          return smooth_with_rules<kZeroInF, kAhead>(w.columns, w.column_step, later, g, f, K, vectors, tau, rows, x,
                                                     ahead, last);
        else
          return smooth<kZeroInF, kAhead, N>(w.columns, w.column_step, later, g, f, K, vectors, tau, rows, x, ahead,
                                             last);
      };
      const auto step = [&]<int N>() {
        zero_in_g = predicted ? smooth_row.template operator()<true, N>(earlier.rows, f - n, g - n)
                              : smooth_row.template operator()<false, N>(nullptr, nullptr, nullptr);
      };
      if constexpr (kVectors == 0)
        step.template operator()<0>();
      else if (plain)
        step.template operator()<kVectors>();
      else
        step.template operator()<-1>();
    }
  }

  static constexpr Kernels table() { return {W, &forward, &backward, &forward_in_columns, &backward_in_columns}; }
};

}  // namespace
}  // namespace orvanel::fast
