// The step kernels of the fast drivers and the table through which the drivers reach
// the variant compiled for the running CPU.
//
// The kernels work on small row-major buffers whose rows hold `padded` lanes (K rounded
// up to the vector width); lanes past K carry values that no real lane ever reads. When a
// row is one vector, the *_in_columns kernels read and write the host's columns instead.
#pragma once

#include <cstddef>

#include "fast/architecture.hpp"

namespace orvanel::fast {

// The weights of one transition t -> t+1 as the step kernels read them.
struct Weights {
  // Across a restart: Init[i][m-1] at restart[i], the same weight towards every later
  // state; otherwise null.
  const double* restart;
  const double* rows;        // otherwise: w(i, j) at rows[i*padded + j]
  const double* columns;     // w(j, i) for lane j at columns[i*column_step + j]
  std::size_t column_step;   // padded, or 0 across a restart (Init[j][m-1] for every i)
};

// The transition weights of a call, laid out for the step kernels.
struct Transitions {
  int K;
  int padded;              // lanes per row: K rounded up to the vector width
  const double* rows;      // M blocks of K rows of `padded` lanes: w(i, j) at rows[(block*K + i)*padded + j]
  const double* columns;   // the same blocks transposed, or null (forward): w(j, i) at columns[(block*K + i)*padded + j]
  const double* restarts;  // M columns of `padded` lanes: Init[i][m-1] at restarts[(m-1)*padded + i]
  const int* a;            // classes, or null for the homogeneous chain
  const int* r;            // restart flags, or null

  // The transition t -> t+1, as the model views index it: the class of step t+1 picks
  // the block, the flag of step t a restart. The one place the restart choice is made.
  // Always inlined: a call between two steps would take every vector register with it.
  [[gnu::always_inline]] Weights at(int t) const {
    const std::size_t m = a != nullptr ? static_cast<std::size_t>(a[t + 1] - 1) : 0;
    if (r != nullptr && r[t] != 0) {
      const double* column = restarts + m * padded;
      return {column, nullptr, column, 0};
    }
    const std::size_t block = m * K * padded;
    return {nullptr, rows + block, columns != nullptr ? columns + block : nullptr, static_cast<std::size_t>(padded)};
  }
};

// Work that a driver hands the forward steps to run between their steps, in the pipes
// that their chain of dependent adds leaves idle at small K: `pieces` pieces, spread
// evenly over a call's steps (the copies between the host's columns and the buffers of
// the neighbouring blocks).
struct InterleavedWork {
  void (*run)(void* context, int first, int last) = nullptr;  // pieces [first, last)
  void* context = nullptr;
  int pieces = 0;  // none by default
};

// Runs the pieces of `work` spread evenly over n steps, called once in each step: at
// step s those due by then (pieces*(s+1)/n of them, rounded down), all of them at the
// last step. Kept as a remainder instead of a quotient per step: an integer division
// between two steps delayed the branch on it, and a wrong guess threw the next step's
// work away.
class Pace {
 public:
  Pace(const InterleavedWork& work, int n) : work_(work), n_(n) {}

  void run_due() {
    remainder_ += work_.pieces;
    if (remainder_ < n_) return;
    int due = done_;
    while (remainder_ >= n_) remainder_ -= n_, ++due;
    work_.run(work_.context, done_, due);
    done_ = due;
  }

 private:
  const InterleavedWork& work_;
  int n_, remainder_ = 0, done_ = 0;
};

// Rows t_begin .. t_end-1 of F from `previous` (row t_begin-1) and the emission rows;
// `E` and `F` point at row t_begin, rows `padded` apart.
using ForwardSteps = void (*)(const Transitions&, int t_begin, int t_end, const double* previous, const double* E,
                              double* F, const InterleavedWork& interleaved);

// For u = u_end-1 down to u_begin: row u of G and row u-1 of Tau, from row u-1 of F and
// row u of Tau. `F` and `Tau` point at row u_begin-1, `G` at row u_begin; `next` holds
// row u_end-1 of Tau, the first that the steps read.
using BackwardSteps = void (*)(const Transitions&, int u_begin, int u_end, const double* F, const double* next,
                               double* G, double* Tau);

// The same steps for K <= lanes, on the host's column-major arrays of T rows (row t of
// E at E[t + k*T], and so on) instead of the buffers: `previous` and `next` are rows of
// `padded` lanes as above.
using ForwardInColumns = void (*)(const Transitions&, int t_begin, int t_end, const double* previous, const double* E,
                                  double* F, int T);
using BackwardInColumns = void (*)(const Transitions&, int u_begin, int u_end, const double* F, const double* next,
                                   double* G, double* Tau, int T);

// forward and backward take rows of two vectors or more, the *_in_columns steps rows of one.
struct Kernels {
  int lanes;
  ForwardSteps forward;
  BackwardSteps backward;
  ForwardInColumns forward_in_columns;
  BackwardInColumns backward_in_columns;
};

// One table per instruction set, each compiled in its own translation unit: the
// baseline's two-lane vectors on every architecture (SSE2 on x86-64, NEON on aarch64),
// and the wider ones where the architecture has them. The conditions are those of the
// build's list of kernel files (CMakeLists.txt).
extern const Kernels baseline_kernels;
#if ORVANEL_X86_64
extern const Kernels avx2_kernels;
extern const Kernels avx512_kernels;
#elif ORVANEL_SVE
extern const Kernels sve256_kernels;
extern const Kernels sve512_kernels;
#endif

}  // namespace orvanel::fast
