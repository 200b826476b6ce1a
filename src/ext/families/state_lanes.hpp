// The families' per-step loops with the vector lanes across states, one table per
// instruction set (state_lanes_*.cpp). A family keeps its per-state constants by
// dimension, each dimension's row of P doubles (the K states, then padding up to P, a
// multiple of the table's width); posteriors come in tiles of steps, row-major in rows
// of P, transposed from their columns.
#pragma once

#include <algorithm>
#include <cstdint>

#include "ext/tuning.hpp"
#include "fast/architecture.hpp"

namespace orvanel::ext::families {

// Gaussian rows with diagonal covariances for `steps` steps of D dimensions from x, into
// rows (steps x K, row-major): by dimension d, means and variances at d*P + k, their
// logarithms at d*P + k and those summed over every dimension at k.
using DiagonalRows = void (*)(const double* x, std::int64_t steps, std::int64_t D, const double* means,
                              const double* variances, const double* log_variances, const double* log_variance_sums,
                              double* rows, std::int64_t K, std::int64_t P);

// Bernoulli rows: log(1 - p) and log p of mark d at rows 2d and 2d + 1 of marks (row r at
// r*P), row 2D zeros; the rows of the fully observed patterns at pattern*P (null: none
// tabulated).
using MarkRows = void (*)(const double* x, std::int64_t steps, std::int64_t D, const double* marks,
                          const double* patterns, double* rows, std::int64_t K, std::int64_t P);

// Gaussian rows with full covariances for `steps` fully observed steps: entry i of the
// means at i*P + k, entry ij of the Cholesky factors at (i*D + j)*P + k, the logarithms
// of the covariances' determinants at k; z D*P doubles of working memory.
using FullRows = void (*)(const double* x, std::int64_t steps, std::int64_t D, const double* means,
                          const double* factors, const double* log_determinants, double* z, double* rows,
                          std::int64_t K, std::int64_t P);

// Poisson rows of counts x (D = 1): the rates and their logarithms at k.
using CountRows = void (*)(const double* x, std::int64_t steps, const double* rates, const double* log_rates,
                           double* rows, std::int64_t K, std::int64_t P);

// Adds the terms of `steps` steps to running sums by dimension (sum a of dimension d
// at a*D*P + d*P + k), tau_rows the tile of posteriors (step s at s*P), a missing (NaN)
// dimension left out: diagonal Gaussian's tau, tau*(x - mu) and tau*((x - mu)*(x - mu))
// about the means (at d*P + k); the marks' (and counts') tau and tau*x.
using DiagonalSums = void (*)(const double* x, std::int64_t steps, std::int64_t D, const double* tau_rows,
                              const double* means, double* sums, std::int64_t P);
using MarkSums = void (*)(const double* x, std::int64_t steps, std::int64_t D, const double* tau_rows, double* sums,
                          std::int64_t P);

// A full Gaussian's sums for `steps` fully observed steps: tau (row 0), tau*(x_i - mu_i)
// (row 1 + i) and tau*((x_i - mu_i)*(x_j - mu_j)) (row 1 + D + i*D + j), row r at r*P;
// the means as FullRows takes them.
using FullSums = void (*)(const double* x, std::int64_t steps, std::int64_t D, const double* tau_rows,
                          const double* means, double* sums, std::int64_t P);

// Categorical counts: adds the posteriors of each step whose x names one of the S symbols
// to that symbol's running sums (symbol v at v*P + k).
using SymbolSums = void (*)(const double* x, std::int64_t steps, std::int64_t S, const double* tau_rows, double* sums,
                            std::int64_t P);

struct FamilyKernels {
  int width;
  DiagonalRows diagonal_rows;
  DiagonalSums diagonal_sums;
  MarkRows mark_rows;
  MarkSums mark_sums;
  CountRows count_rows;
  SymbolSums symbol_sums;
  FullRows full_rows;
  FullSums full_sums;
};

// One table per kernel table of the first library (fast/kernels.hpp).
extern const FamilyKernels baseline_families;
#if ORVANEL_X86_64
extern const FamilyKernels avx2_families;
extern const FamilyKernels avx512_families;
#elif ORVANEL_SVE
extern const FamilyKernels sve256_families;
extern const FamilyKernels sve512_families;
#endif

// The kernels of the table that runs.
const FamilyKernels& family_kernels();

// K rounded up to the width.
inline std::int64_t padded(std::int64_t K, int width) { return (K + width - 1) / width * width; }

// The doubles of a tile of posteriors in rows of P.
inline std::int64_t tile_count(std::int64_t P) { return kFamilyTile * P; }

// add(step, steps, tile) for the steps [first, last) a tile at a time, in order: tile
// (tile_count(P) doubles of the caller's) holds the posteriors of those steps of the
// column-major T x K tau, state k of step `step` + s at s*P + k, the padding zero.
template <class Add>
void over_tiles(const double* tau, std::int64_t T, std::int64_t first, std::int64_t last, std::int64_t K,
                std::int64_t P, double* tile, const Add& add) {
  std::fill(tile, tile + tile_count(P), 0.0);
  for (std::int64_t t = first; t < last; t += kFamilyTile) {
    const std::int64_t steps = std::min(kFamilyTile, last - t);
    for (std::int64_t k = 0; k < K; ++k) {
      const double* column = tau + k * T + t;
      for (std::int64_t s = 0; s < steps; ++s) tile[s * P + k] = column[s];
    }
    add(t, steps, tile);
  }
}

}  // namespace orvanel::ext::families
