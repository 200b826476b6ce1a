// The fast path's memory: one heap block per call, the weights laid out for the
// kernels, and the copies of blocks of steps between the host's column-major arrays
// and the row-major buffers, whole or a piece at a time between the forward steps.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "fast/kernels.hpp"

namespace orvanel::fast {

inline std::size_t cells(int rows, int cols) { return static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols); }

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
  ~Workspace();

  // False when the sizes overflow or the heap refuses.
  bool take(std::initializer_list<Region> regions);

 private:
  void* block_ = nullptr;
};

// Steps per streamed block: whole cache lines of every host column, and buffers of about
// `buffer_cells` doubles, as many steps as rows of one cache line would take at most;
// `forced` > 0 overrides the choice.
int block_steps(int padded, int buffer_cells, int forced, int T);

// Sets the lanes past K of `count` rows to `value`, once: the gathers below never write
// them.
void fill_padding(double* rows, int count, int K, int padded, double value);

// The columns of a K x cols host matrix, each padded with zeros to `padded` lanes.
void lay_out_columns(const double* host, int K, int cols, int padded, double* out);

// The rows of each K x K block of the K x K*M transition matrix, padded with zeros to
// `padded` lanes, block after block: a class's weights lie together, on every cache set.
void lay_out_rows(const double* host, int K, int M, int padded, double* out);

// A gather of rows [t0, t0 + b) of a T x K host matrix into b buffer rows, or their
// scatter back, in pieces of one tile of one pair of columns, so that it can run a
// piece at a time between the forward steps.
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

  int pieces() const;
  void run(int first, int last) const;
  void run() const { run(0, pieces()); }
};

// The copies that the forward steps of one block run between their steps: the gather of
// the next block and the scatter of the one before.
class NeighbourCopies {
 public:
  void add(const BlockCopy& copy) { copies_[count_++] = copy; }

  // All of them at once, for steps that run nothing between them.
  void run() const;

  InterleavedWork interleaved();

 private:
  static void run_pieces(void* context, int first, int last);

  BlockCopy copies_[2];
  int count_ = 0;
};

}  // namespace orvanel::fast
