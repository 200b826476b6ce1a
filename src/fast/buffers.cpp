#include "fast/buffers.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "exchange/exchange.hpp"

namespace orvanel::fast {

using exchange::copy_bits;
using exchange::host_index;

// ---------------------------------------------------------------- workspace

Workspace::~Workspace() { std::free(block_); }

bool Workspace::take(std::initializer_list<Region> regions) {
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

int block_steps(int padded, int buffer_cells, int forced, int T) {
  const int most = buffer_cells / 8;
  int steps = forced > 0 ? forced : buffer_cells / padded;
  if (forced <= 0) steps = steps < 16 ? 16 : steps > most ? most : steps;
  return steps < T ? steps : T;
}

void fill_padding(double* rows, int count, int K, int padded, double value) {
  for (int l = 0; l < count; ++l)
    for (int k = K; k < padded; ++k) rows[static_cast<std::size_t>(l) * padded + k] = value;
}

// ------------------------------------------------------------------ weights

void lay_out_columns(const double* host, int K, int cols, int padded, double* out) {
  for (int c = 0; c < cols; ++c) {
    double* column = out + static_cast<std::size_t>(c) * padded;
    for (int i = 0; i < K; ++i) copy_bits(&column[i], &host[host_index(i, c, K)]);
    for (int i = K; i < padded; ++i) column[i] = 0.0;
  }
}

void lay_out_rows(const double* host, int K, int M, int padded, double* out) {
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

// ---------------------------------------------------------- host <-> buffers

namespace {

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

}  // namespace

int BlockCopy::pieces() const { return (b + kTile - 1) / kTile * ((K + 1) / 2); }

void BlockCopy::run(int first, int last) const {
  const int pairs = (K + 1) / 2;
  const double* host = to_rows ? from - t0 : to - t0;
  for (int piece = first; piece < last; ++piece) {
    const int l0 = piece / pairs * kTile, k = piece % pairs * 2;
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

void NeighbourCopies::run() const {
  for (int c = 0; c < count_; ++c) copies_[c].run();
}

InterleavedWork NeighbourCopies::interleaved() {
  int pieces = 0;
  for (int c = 0; c < count_; ++c) pieces += copies_[c].pieces();
  return {&run_pieces, this, pieces};
}

void NeighbourCopies::run_pieces(void* context, int first, int last) {
  const auto& self = *static_cast<const NeighbourCopies*>(context);
  for (int c = 0; c < self.count_ && first < last; ++c) {
    const int pieces = self.copies_[c].pieces();
    if (first < pieces) self.copies_[c].run(first, last < pieces ? last : pieces);
    first = first > pieces ? first - pieces : 0;
    last -= pieces;
  }
}

}  // namespace orvanel::fast
