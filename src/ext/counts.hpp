// The expected counts' kernel, one table per instruction set (counts_kernel_*.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "ext/batch.hpp"
#include "ext/heap.hpp"
#include "ext/tuning.hpp"
#include "fast/architecture.hpp"
#include "orvanel_ext.h"

namespace orvanel::ext {

// Adds xi_t(i, j) to sums[i*P + j] for i < K and j < P (a multiple of the vector width),
// the lanes across j: w holds w_t(i, j) at w[i*P + j], tau and g rows t+1 of Tau and G,
// f row t of F.
using CountStep = void (*)(const double* w, const double* tau, const double* g, const double* f, double* sums, int K,
                           int P);

// g[j] = sum_i (w[i*P + j]*f[i]) from +0.0 in ascending i, for j < P: a row of G
// summed again from the row of F before it, as the backward pass sums it.
using PredictedRow = void (*)(const double* w, const double* f, double* g, int K, int P);

// The E-step's terms, one division per state and step, over `steps` steps under one block
// of weights: step u adds F[t][i]*(w[i*P + j]*r[j]) to sums[i*P + j], f + u*P holding row
// t of F (ones past K) and tau + u*P row t+1 of Tau (zeros past K), r[j] = tau[j]/g[j]
// (+0.0 for 0/0), g the row of G after f summed again from it as PredictedRow sums it;
// where r[j] is infinite, CountStep's term instead. Each sum takes its steps in order.
using RatioRun = void (*)(const double* w, const double* tau, const double* f, double* sums, int steps, int K, int P);

// Rows [0, rows) of a column-major matrix of T rows (state k of row r at columns[k*T + r])
// into out[r*P + k], k < K.
using RowsOfColumns = void (*)(const double* columns, std::int64_t T, int K, int rows, double* out, int P);

// sums[k] += rows[r*P + k] for r = 0, 1, .. n-1 in turn, k < K.
using AddRows = void (*)(const double* rows, int n, int K, int P, double* sums);

struct CountKernels {
  int width;
  CountStep step;
  PredictedRow predicted;
  std::array<RatioRun, kRatioStates + 1> ratio_runs;  // [K] for K known at compile time, [0] any K
  RowsOfColumns rows_of_columns;
  AddRows add_rows;
  RatioRun ratio_run(int K) const { return K <= kRatioStates ? ratio_runs[K] : ratio_runs[0]; }
};

// One table per kernel table of the first library (fast/kernels.hpp).
extern const CountKernels baseline_counts;
#if ORVANEL_X86_64
extern const CountKernels avx2_counts;
extern const CountKernels avx512_counts;
#elif ORVANEL_SVE
extern const CountKernels sve256_counts;
extern const CountKernels sve512_counts;
#endif

// Where one set of counts keeps its parts: transitions (while they are summed over
// steps, K*M rows by class and earlier state, of P >= K later states: K rounded up to
// the vector width), initial (K x M), occupancy (K), and the log-likelihood.
struct CountLayout {
  std::size_t K, M, P;
  std::size_t transitions() const { return K * P * M; }
  std::size_t initial() const { return transitions(); }
  std::size_t occupancy() const { return initial() + K * M; }
  std::size_t log_likelihood() const { return occupancy() + K; }
  std::size_t size() const { return log_likelihood() + 1; }
};

// The doubles of span_counts' rows_of_steps for rows of P (Tau, F, G) from the first cache
// line that they reach (count_rows), so that no vector of a row straddles two lines; and
// their padding (zeros in Tau, ones in F and G past K) set once.
inline std::size_t count_scratch(std::size_t P) { return 3 * (kCountTile + 1) * P + kCacheLine / sizeof(double); }
inline double* count_rows(double* rows_of_steps) {
  return reinterpret_cast<double*>((reinterpret_cast<std::uintptr_t>(rows_of_steps) + kCacheLine - 1) &
                                   ~std::uintptr_t{kCacheLine - 1});
}
inline void prepare_count_scratch(double* rows_of_steps, std::size_t P) {
  double* rows = count_rows(rows_of_steps);
  std::fill(rows, rows + (kCountTile + 1) * P, 0.0);
  std::fill(rows + (kCountTile + 1) * P, rows + 3 * (kCountTile + 1) * P, 1.0);
}

// The counts of one sequence's steps [first, last) into `out` (CountLayout, overwritten),
// each summed from +0.0 in ascending t: the transitions t -> t+1 and the occupancy of
// the steps t in the span, the initial column of step 0 if it is one of them and the
// restarts out of them; out's log-likelihood is the sequence's. `rows` holds the
// transposed blocks (w(i, j) under class c at rows[(c*K + i)*P + j], zeros past K);
// `rows_of_steps` count_scratch(P) doubles, prepared once (prepare_count_scratch). A null
// predicted: G summed again from F, the same bits. The terms: orvanel_expected_counts'
// quotients q*F[t][i], q = (w*Tau[t+1][j])/G[t+1][j], or the E-step's F[t][i]*(w*r[j]),
// r[j] = Tau[t+1][j]/G[t+1][j] (RatioRun, G always summed again from F). False when the
// cancel flag stopped it.
enum class CountTerms { quotients, ratios };
bool span_counts(const Model& m, const CountLayout& layout, const orvanel_sequence& s, std::int64_t first,
                 std::int64_t last, const double* rows, const CountKernels& kernels, CountTerms terms, double* out,
                 double* rows_of_steps, const volatile int* cancel);

}  // namespace orvanel::ext
