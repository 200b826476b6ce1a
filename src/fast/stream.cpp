#include "fast/stream.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "exchange/exchange.hpp"
#include "fast/dispatch.hpp"
#include "forward/filter.hpp"
#include "model/chain.hpp"

namespace orvanel::fast {
namespace {

using exchange::copy_bits;
using exchange::host_index;

// ------------------------------------------------------------------ sharing

struct Extent {
  std::uintptr_t begin;
  std::size_t bytes;
};

template <class T>
Extent extent(const T* data, std::size_t count) {
  return {reinterpret_cast<std::uintptr_t>(data), data != nullptr ? count * sizeof(T) : 0};
}

bool any_shared(std::initializer_list<Extent> extents) {
  for (const Extent* x = extents.begin(); x != extents.end(); ++x)
    for (const Extent* y = x + 1; y != extents.end(); ++y)
      if (x->bytes > 0 && y->bytes > 0 && x->begin < y->begin + y->bytes && y->begin < x->begin + x->bytes) return true;
  return false;
}

// ---------------------------------------------------------------- workspace

// The call's working memory: one heap block carved into regions aligned to 64 bytes
// (left unfilled: a malloc-and-clear would become a calloc, which the heap hooks of the
// tests do not see). Taken before any host array is written, released on every return.
class Workspace {
 public:
  struct Region {
    double** where;
    std::size_t doubles;
  };

  Workspace() = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace() { std::free(block_); }

  // False when the sizes overflow or the heap refuses.
  bool take(std::initializer_list<Region> regions) {
    constexpr std::size_t kAlign = 64;
    std::size_t bytes = kAlign;
    for (const Region& r : regions) {
      std::size_t region = 0;
      if (__builtin_mul_overflow(r.doubles, sizeof(double), &region) ||
          __builtin_add_overflow(region, kAlign - 1, &region) || __builtin_add_overflow(bytes, region, &bytes))
        return false;
    }
    block_ = std::malloc(bytes);
    if (block_ == nullptr) return false;
    auto at = (reinterpret_cast<std::uintptr_t>(block_) + kAlign - 1) & ~(kAlign - 1);
    for (const Region& r : regions) {
      *r.where = reinterpret_cast<double*>(at);
      at += (r.doubles * sizeof(double) + kAlign - 1) & ~(kAlign - 1);
    }
    return true;
  }

 private:
  void* block_ = nullptr;
};

// ---------------------------------------------------------- host <-> buffers

// Steps per streamed block: whole cache lines of every host column, and buffers small
// enough to stay in the core's nearest caches beside the transition weights.
int block_steps(int padded, int forced, int T) {
  int steps = forced > 0 ? forced : 2048 / padded;
  if (forced <= 0) steps = steps < 16 ? 16 : steps > 256 ? 256 : steps;
  return steps < T ? steps : T;
}

// Clears the lanes past K of `count` rows, once: the gathers below never write them.
void clear_padding(double* rows, int count, int K, int padded) {
  for (int l = 0; l < count; ++l)
    for (int k = K; k < padded; ++k) rows[static_cast<std::size_t>(l) * padded + k] = 0.0;
}

// Rows [t0, t0 + b) of a T x K host matrix into b rows of `padded` lanes, and back, in
// tiles of 32 steps: each host column is read or written as a run of four cache lines
// while the lines of the column two ahead are fetched. At large T the columns lie a
// multiple of the cache's way size apart, so the lines of every column at the same steps
// compete for the same few cache sets and are more streams than the hardware prefetcher
// follows: a line must be fetched shortly before it is used, and used at once.
constexpr int kTile = 32;
constexpr int kAhead = 2;
constexpr int kLine = 8;  // doubles per cache line

// Prefetches, for reading or writing, the tile of the column kAhead past column k: in
// the tile [l0, l1), or past the last column in the next tile.
template <bool kWrite, class Host>
void prefetch_ahead(Host* host, int T, int K, int t0, int b, int k, int l0, int l1) {
  int ahead = k + kAhead, a0 = l0, a1 = l1;
  if (ahead >= K) {
    ahead -= K;
    a0 = l1;
    a1 = l1 + kTile < b ? l1 + kTile : b;
  }
  if (ahead >= K || a0 >= a1) return;
  Host* column = host + host_index(t0, ahead, T);
  for (int l = a0; l < a1; l += kLine) __builtin_prefetch(&column[l], kWrite);
}

// to0 = {a[0], b[0]} and to1 = {a[1], b[1]}: a 2 x 2 block transposed in two loads and
// two stores instead of four of each.
void transpose_pair(const double* a, const double* b, double* to0, double* to1) {
  using Pair = double __attribute__((vector_size(16)));
  Pair x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  const Pair first = __builtin_shufflevector(x, y, 0, 2), second = __builtin_shufflevector(x, y, 1, 3);
  std::memcpy(to0, &first, sizeof first);
  std::memcpy(to1, &second, sizeof second);
}

// Steps [l0, l1) of columns k and k+1 (or k alone when it is the last) from the host's
// columns, T apart, to rows of `padded` lanes (kToRows), or back.
template <bool kToRows>
void copy_two_columns(const double* from, double* to, std::size_t T, int padded, int K, int k, int l0, int l1) {
  const auto in_host = [&](int l, int j) { return static_cast<std::size_t>(j) * T + l; };
  const auto in_rows = [&](int l, int j) { return static_cast<std::size_t>(l) * padded + j; };
  const auto from_at = [&](int l, int j) { return from + (kToRows ? in_host(l, j) : in_rows(l, j)); };
  const auto to_at = [&](int l, int j) { return to + (kToRows ? in_rows(l, j) : in_host(l, j)); };
  int l = l0;
  if (k + 1 < K)  // a pair runs along the steps in the host and along the states in the rows
    for (; l + 1 < l1; l += 2)
      transpose_pair(from_at(l, k), kToRows ? from_at(l, k + 1) : from_at(l + 1, k), to_at(l, k),
                     kToRows ? to_at(l + 1, k) : to_at(l, k + 1));
  for (; l < l1; ++l)
    for (int j = k; j < K && j < k + 2; ++j) copy_bits(to_at(l, j), from_at(l, j));
}

// A gather of rows [t0, t0 + b) into b buffer rows, or their scatter back, in pieces of
// one tile of one pair of columns, so that it can run a piece at a time beside the steps.
struct BlockCopy {
  const double* from;  // the host's row t0 of column 0, or the first row
  double* to;
  bool to_rows;
  int T, K, t0, b, padded;

  static BlockCopy gather(const double* host, int T, int K, int t0, int b, double* rows, int padded) {
    return {host + t0, rows, true, T, K, t0, b, padded};
  }
  static BlockCopy scatter(const double* rows, int padded, int b, int K, int t0, int T, double* host) {
    return {rows, host + t0, false, T, K, t0, b, padded};
  }

  int pairs() const { return (K + 1) / 2; }
  int pieces() const { return (b + kTile - 1) / kTile * pairs(); }

  void run(int first, int last) const {
    const double* host = to_rows ? from - t0 : to - t0;
    for (int piece = first; piece < last; ++piece) {
      const int l0 = piece / pairs() * kTile, k = piece % pairs() * 2;
      const int l1 = l0 + kTile < b ? l0 + kTile : b;
      if (to_rows) {
        for (int j = k; j < K && j < k + 2; ++j) prefetch_ahead<false>(host, T, K, t0, b, j, l0, l1);
        copy_two_columns<true>(from, to, T, padded, K, k, l0, l1);
      } else {
        for (int j = k; j < K && j < k + 2; ++j) prefetch_ahead<true>(host, T, K, t0, b, j, l0, l1);
        copy_two_columns<false>(from, to, T, padded, K, k, l0, l1);
      }
    }
  }
  void run() const { run(0, pieces()); }
};

// The gather of the next block and the scatter of the one before, as the work beside
// the forward steps of a block.
class Copies {
 public:
  void add(const BlockCopy& copy) { copies_[count_++] = copy; }

  // All of them at once, for steps that take no work beside.
  void run() const {
    for (int c = 0; c < count_; ++c) copies_[c].run();
  }

  Beside beside() {
    int pieces = 0;
    for (int c = 0; c < count_; ++c) pieces += copies_[c].pieces();
    return {&work, this, pieces};
  }

 private:
  static void work(void* context, int first, int last) {
    const auto& self = *static_cast<const Copies*>(context);
    for (int c = 0; c < self.count_ && first < last; ++c) {
      const int pieces = self.copies_[c].pieces();
      if (first < pieces) self.copies_[c].run(first, last < pieces ? last : pieces);
      first = first > pieces ? first - pieces : 0;
      last -= pieces;
    }
  }

  BlockCopy copies_[2];
  int count_ = 0;
};

// The columns of a K x cols host matrix, each padded with zeros to `padded` lanes.
void copy_columns(const double* host, int K, int cols, int padded, double* out) {
  for (int c = 0; c < cols; ++c) {
    double* column = out + static_cast<std::size_t>(c) * padded;
    for (int i = 0; i < K; ++i) copy_bits(&column[i], &host[host_index(i, c, K)]);
    for (int i = K; i < padded; ++i) column[i] = 0.0;
  }
}

// The rows of each K x K block of the K x K*M transition matrix, padded with zeros to
// `padded` lanes, block after block: a class's weights lie together, on every cache set.
void copy_rows(const double* host, int K, int M, int padded, double* out) {
  for (int b = 0; b < M; ++b)
    for (int j = 0; j < padded; ++j)
      for (int i = 0; i < K; ++i) {
        double* to = &out[(static_cast<std::size_t>(b) * K + i) * padded + j];
        if (j < K)
          copy_bits(to, &host[host_index(i, b * K + j, K)]);
        else
          *to = 0.0;
      }
}

std::size_t cells(int rows, int cols) { return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols); }

// The kernel table of the running CPU, and the buffers' shape it implies.
struct Layout {
  const Kernels& kernels;
  int padded;  // lanes per buffer row
  int block;   // steps per streamed block
  // Whether the forward steps copy the neighbouring blocks beside them: steps of up to
  // eight vectors wait on their chain of dependent adds and leave the pipes idle; wider
  // ones keep the pipes and the nearest cache busy, and the copies only crowd them.
  bool beside;
};

Layout layout(int K, int T) {
  const Tuning tune = tuning();
  const Kernels& table = kernels(tune.target);
  const int padded = (K + table.lanes - 1) / table.lanes * table.lanes;
  return {table, padded, block_steps(padded, tune.block_steps, T), padded <= 8 * table.lanes};
}

}  // namespace

bool try_forward(const ForwardCall& c) {
  const int T = c.shape.T, K = c.shape.K, M = c.shape.M;
  const model::Shape& shape = c.shape;
  if (any_shared({extent(c.E, shape.step_cells()), extent(c.init, shape.initial_cells()),
                  extent(c.A, shape.transition_cells()), extent(c.a, shape.steps()), extent(c.r, shape.transitions()),
                  extent(c.F, shape.step_cells())}))
    return false;
  if (K == 0) return true;

  const Layout plan = layout(K, T);
  // Rows of one vector are read and written in the host's columns after row 0.
  const bool in_columns = plan.padded == plan.kernels.lanes;
  const int n = plan.padded, B = in_columns ? 1 : plan.block;
  // Two buffers of each: the block being computed and the one copied beside it.
  const std::size_t second = in_columns ? 0 : cells(B, n);
  double *rows = nullptr, *restarts = nullptr, *E[2] = {}, *F[2] = {};
  Workspace workspace;
  if (!workspace.take({{&rows, cells(K, n) * M},
                       {&restarts, c.r != nullptr ? cells(M, n) : 0},
                       {&E[0], cells(B, n)},
                       {&E[1], second},
                       {&F[0], cells(B, n)},
                       {&F[1], second}}))
    return true;
  copy_rows(c.A, K, M, n, rows);
  if (c.r != nullptr) copy_columns(c.init, K, M, n, restarts);
  clear_padding(E[0], B, K, n);
  if (!in_columns) clear_padding(E[1], B, K, n);
  const Transitions transitions{K, n, rows, nullptr, restarts, c.a, c.r};

  const auto steps_from = [&](int t0) { return B < T - t0 ? B : T - t0; };
  const auto first_step_of = [](int t0) { return t0 > 0 ? t0 : 1; };  // row 0 has no step
  BlockCopy::gather(c.E, T, K, 0, steps_from(0), E[0], n).run();
  for (int t0 = 0, k = 0; t0 < T; t0 += B, k ^= 1) {
    const int b = steps_from(t0);
    Copies copies;  // beside this block: the gather of the next and the scatter of the one before
    if (!in_columns && t0 + b < T) copies.add(BlockCopy::gather(c.E, T, K, t0 + b, steps_from(t0 + b), E[k ^ 1], n));
    if (t0 > 0) copies.add(BlockCopy::scatter(F[k ^ 1], n, B, K, t0 - B, T, c.F));
    const int first = first_step_of(t0);
    const bool alongside = plan.beside && first < t0 + b;
    if (!alongside) copies.run();
    if (t0 == 0) {  // row 0 from the initial column of class a[0]
      double* e_row = E[k];
      double* f_row = F[k];
      const double* column = c.init + (c.a != nullptr ? cells(K, c.a[0] - 1) : 0);
      forward::filter_initial(model::Homogeneous{column, nullptr}, &e_row, &f_row, K);
    }
    const double* before = t0 > 0 ? F[k ^ 1] + cells(B - 1, n) : F[k];
    const std::size_t skip = cells(first - t0, n);
    plan.kernels.forward(transitions, first, t0 + b, before, E[k] + skip, F[k] + skip,
                         alongside ? copies.beside() : Beside{});
    if (in_columns || t0 + b == T) BlockCopy::scatter(F[k], n, b, K, t0, T, c.F).run();
    if (in_columns) {
      plan.kernels.forward_columns(transitions, 1, T, F[k], c.E, c.F, T);
      break;
    }
  }
  return true;
}

bool try_backward(const BackwardCall& c) {
  const int T = c.shape.T, K = c.shape.K, M = c.shape.M;
  const model::Shape& shape = c.shape;
  if (any_shared({extent(c.r != nullptr ? c.init : nullptr, shape.initial_cells()), extent(c.F, shape.step_cells()),
                  extent(c.A, shape.transition_cells()),
                  extent(c.a != nullptr ? c.a + 1 : nullptr, shape.transitions()), extent(c.r, shape.transitions()),
                  extent(c.Tau, shape.step_cells()), extent(c.G, shape.step_cells())}))
    return false;
  if (K == 0) return true;

  const Layout plan = layout(K, T);
  // Rows of one vector are read and written in the host's columns, without buffers.
  const bool in_columns = plan.padded == plan.kernels.lanes;
  const int n = plan.padded, B = in_columns ? 0 : plan.block;
  double *rows = nullptr, *columns = nullptr, *restarts = nullptr, *F = nullptr, *G = nullptr, *Tau = nullptr,
         *next = nullptr;
  Workspace workspace;
  if (!workspace.take({{&rows, cells(K, n) * M},
                       {&columns, cells(K, n) * M},
                       {&restarts, c.r != nullptr ? cells(M, n) : 0},
                       {&F, cells(B, n)},
                       {&G, cells(B, n)},
                       {&Tau, cells(B, n)},
                       {&next, static_cast<std::size_t>(n)}}))
    return true;
  copy_rows(c.A, K, M, n, rows);
  copy_columns(c.A, K, K * M, n, columns);
  if (c.r != nullptr) copy_columns(c.init, K, M, n, restarts);
  clear_padding(F, B, K, n);
  const Transitions transitions{K, n, rows, columns, restarts, c.a, c.r};

  for (int k = 0; k < K; ++k) {  // the last row of Tau is the last row of F
    copy_bits(&c.Tau[host_index(T - 1, k, T)], &c.F[host_index(T - 1, k, T)]);
    copy_bits(&next[k], &c.F[host_index(T - 1, k, T)]);
  }
  if (in_columns) plan.kernels.backward_columns(transitions, 1, T, c.F, next, c.G, c.Tau, T);
  // Transitions u0-1 -> u0 .. u1-1 -> u1-1, from the last block down.
  for (int u1 = in_columns ? 1 : T, u0; u1 > 1; u1 = u0) {
    u0 = u1 - B > 1 ? u1 - B : 1;
    const int b = u1 - u0;
    BlockCopy::gather(c.F, T, K, u0 - 1, b, F, n).run();
    plan.kernels.backward(transitions, u0, u1, F, next, G, Tau);
    BlockCopy::scatter(G, n, b, K, u0, T, c.G).run();
    BlockCopy::scatter(Tau, n, b, K, u0 - 1, T, c.Tau).run();
    std::memcpy(next, Tau, cells(n, 1) * sizeof(double));
  }
  if (T >= 2)
    for (int k = 0; k < K; ++k) c.G[host_index(0, k, T)] = 0.0;
  return true;
}

}  // namespace orvanel::fast
