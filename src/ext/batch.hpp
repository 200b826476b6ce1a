// The batch engine's inner interface: a group of up to `lanes` sequences, longest first,
// runs through one kernel table's group function on a workspace of its own.
//
// Buffers hold rows of K states, each state a run of `lanes` doubles, one per sequence:
// element (row r, state k, lane l) at (r*K + k)*lanes + l. Lane l of a group is vector
// l / W, element l % W, so that every vector operation acts on W sequences at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fast/architecture.hpp"
#include "fast/drivers.hpp"
#include "orvanel_ext.h"

namespace orvanel::ext {

// The caller's cancel flag of a call, and (fast::cancelled) whether it is raised.
inline const volatile int* cancel_flag(const orvanel_options* options) {
  return options != nullptr ? options->cancel : nullptr;
}
using fast::cancelled;

// The model of a call, checked: K fits an int, and the weights of step t for sequence s
// are those of orvanel.h's drivers.
struct Model {
  int variant;
  int K, M;
  const double* init;  // K x M
  const double* A;     // K x K*M
  bool logs = false;   // the likelihoods are logs (ORVANEL_LOG_LIKELIHOODS)
  bool rows = false;   // the likelihoods are row-major (ORVANEL_ROW_MAJOR_LIKELIHOODS)
};

// The regions of one thread's working block, for groups of `lanes` sequences and blocks
// of `block` steps: two of each block buffer, the block being computed and the one
// copied beside it.
struct Workspace {
  double* in[2];    // block + 1 rows: likelihoods (forward) or filtered rows (backward)
  double* out[2];   // block rows: filtered (forward) or predicted (backward)
  double* tau[2];   // block rows: smoothed
  double* edge;     // one row: the row after the first block of the backward pass
  double* weights;  // K*K weights of one step, a run of lanes each
  double* c;        // the normalisers of one step, one per lane

  // Each region a whole number of cache lines.
  static std::size_t rounded(std::size_t doubles) { return (doubles + 7) / 8 * 8; }
  // Doubles of the block into *doubles; false when its bytes would pass what an array
  // spans (the K*K weights of each lane, at huge K), which no heap grants.
  static bool doubles(int K, int lanes, int block, std::size_t* doubles) {
    const std::size_t row = static_cast<std::size_t>(K) * lanes;
    if (row > static_cast<std::size_t>(PTRDIFF_MAX) / 16 / static_cast<std::size_t>(K)) return false;
    *doubles = 2 * (rounded((block + 1) * row) + 2 * rounded(block * row)) + rounded(row) + rounded(row * K) +
               rounded(static_cast<std::size_t>(lanes));
    return true;
  }
  static Workspace carve(double* base, int K, int lanes, int block) {
    const std::size_t row = static_cast<std::size_t>(K) * lanes;
    Workspace w;
    double* at = base;
    const auto take = [&](std::size_t doubles) {
      double* region = at;
      at += rounded(doubles);
      return region;
    };
    for (int n = 0; n < 2; ++n) {
      w.in[n] = take((block + 1) * row);
      w.out[n] = take(block * row);
      w.tau[n] = take(block * row);
    }
    w.edge = take(row);
    w.weights = take(row * K);
    w.c = take(static_cast<std::size_t>(lanes));
    return w;
  }
};

// Filters (and, for the sequences that ask, smooths) `count` <= lanes sequences sorted by
// length, longest first, and writes their results. False when the cancel flag stopped it.
using RunGroup = bool (*)(const Model& model, orvanel_sequence* const* group, int count, int block,
                          const Workspace& work, const volatile int* cancel);

// Exponentiates the logs of steps [first, last) of a column-major T x K matrix in place,
// state k of step t at x[t + k*T], each step's row as exponentiate_row (log_rows.hpp)
// does it, and writes its shift to shifts[t]: a vector of consecutive steps at a time.
using ExponentiateSteps = void (*)(double* x, int K, std::size_t T, std::int64_t first, std::int64_t last,
                                   double* shifts);

// One instruction set's group functions, for groups of 1, 2 and 4 vectors of `width`, and
// its exponentiation of column-major logs.
struct LaneKernels {
  int width;
  RunGroup run[3];
  ExponentiateSteps exponentiate_steps;
};

// One table per kernel table of the first library (fast/kernels.hpp).
extern const LaneKernels baseline_lanes;
#if ORVANEL_X86_64
extern const LaneKernels avx2_lanes;
extern const LaneKernels avx512_lanes;
#elif ORVANEL_SVE
extern const LaneKernels sve256_lanes;
extern const LaneKernels sve512_lanes;
#endif

}  // namespace orvanel::ext
