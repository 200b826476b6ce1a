// The step kernels of the fast drivers and the table through which the drivers reach
// the variant compiled for the running CPU.
//
// The kernels work on small row-major buffers whose rows hold `padded` lanes (K rounded
// up to the vector width); lanes past K carry values that no real lane ever reads. When a
// row is one vector, the *_columns kernels read and write the host's columns instead.
#pragma once

#include <cstddef>

namespace orvanel::fast {

// The transition weights as the step kernels read them, for the transition u-1 -> u.
struct Transitions {
  int K;
  int padded;              // lanes per row: K rounded up to the vector width
  const double* rows;      // M blocks of K rows of `padded` lanes: w(i, j) at rows[(block*K + i)*padded + j]
  const double* columns;   // K*M columns of `padded` lanes: w(j, i) at columns[(block*K + i)*padded + j]
  const double* restarts;  // M columns of `padded` lanes: Init[i][m-1] at restarts[(m-1)*padded + i]
  const int* a;            // classes, or null for the homogeneous chain
  const int* r;            // restart flags, or null

  int block(int u) const { return a != nullptr ? a[u] - 1 : 0; }
  // A class's rows and columns, each a contiguous K x padded block.
  const double* rows_of(int u) const { return rows + static_cast<std::size_t>(block(u)) * K * padded; }
  const double* columns_of(int u) const { return columns + static_cast<std::size_t>(block(u)) * K * padded; }
  bool restart(int u) const { return r != nullptr && r[u - 1] != 0; }
  const double* restart_column(int u) const { return restarts + static_cast<std::size_t>(a[u] - 1) * padded; }
};

// Work that the drivers hand the forward steps to do beside their chain of steps, which
// leaves much of the core idle at small K: `pieces` pieces, spread evenly over a call's
// steps (the copies between the host's columns and the buffers of the neighbouring
// blocks).
struct Beside {
  void (*work)(void* context, int first, int last) = nullptr;  // pieces [first, last)
  void* context = nullptr;
  int pieces = 0;  // none by default

  // After step s of n: the pieces due by then, all of them after the last step.
  void after_step(int s, int n) const {
    const auto due = [&](int steps) { return static_cast<int>(static_cast<long long>(pieces) * steps / n); };
    if (due(s) < due(s + 1)) work(context, due(s), due(s + 1));
  }
};

// Rows t_begin .. t_end-1 of F from `previous` (row t_begin-1) and the emission rows;
// `E` and `F` point at row t_begin, rows `padded` apart.
using ForwardSteps = void (*)(const Transitions&, int t_begin, int t_end, const double* previous, const double* E,
                              double* F, const Beside& beside);

// For u = u_end-1 down to u_begin: row u of G and row u-1 of Tau, from row u-1 of F and
// row u of Tau. `F` and `Tau` point at row u_begin-1, `G` at row u_begin; `next` holds
// row u_end of Tau.
using BackwardSteps = void (*)(const Transitions&, int u_begin, int u_end, const double* F, const double* next,
                               double* G, double* Tau);

// The same steps for K <= lanes, on the host's column-major arrays of T rows (row t of
// E at E[t + k*T], and so on) instead of the buffers: `previous` and `next` are rows of
// `padded` lanes as above.
using ForwardColumns = void (*)(const Transitions&, int t_begin, int t_end, const double* previous, const double* E,
                                double* F, int T);
using BackwardColumns = void (*)(const Transitions&, int u_begin, int u_end, const double* F, const double* next,
                                 double* G, double* Tau, int T);

// forward and backward take rows of two vectors or more, the *_columns steps rows of one.
struct Kernels {
  int lanes;
  ForwardSteps forward;
  BackwardSteps backward;
  ForwardColumns forward_columns;
  BackwardColumns backward_columns;
};

// One table per instruction set, each compiled in its own translation unit.
extern const Kernels baseline_kernels;
extern const Kernels avx2_kernels;
extern const Kernels avx512_kernels;

}  // namespace orvanel::fast
