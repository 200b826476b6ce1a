// The fast path of the six drivers: the host's column-major arrays are streamed in
// blocks of steps through small row-major buffers (in_blocks.cpp), the step kernels of
// the running CPU compute on them, and nothing but the outputs is ever written. Chains
// whose row is one vector skip the buffers: their kernels read and write the host's
// columns (in_columns.cpp). A call's extra memory is one heap block of O(K*K*M + K*B)
// doubles for blocks of B steps, whatever T is.
#pragma once

#include "model/host_arrays.hpp"

namespace orvanel::fast {

// The arrays of a forward driver call, already checked. `init` is K x M (the
// homogeneous vector is K x 1); `a` and `r` are null where the variant has none.
struct ForwardCall {
  model::Shape shape;
  const double* E;
  const double* init;
  const double* A;
  const int* a;
  const int* r;
  double* F;
  const volatile int* cancel = nullptr;  // read between blocks of steps where given
};

// The arrays of a backward driver call; `init` is read across restarts only.
struct BackwardCall {
  model::Shape shape;
  const double* init;
  const double* F;
  const double* A;
  const int* a;
  const int* r;
  double* Tau;
  double* G;
  const volatile int* cancel = nullptr;
};

// Whether a call's cancel flag (null: none) is raised. Read afresh each time: the caller
// may raise it from another thread at any time.
inline bool cancelled(const volatile int* flag) {
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0;
}

// What became of a call. Shared: two of its arrays share memory, nothing was touched,
// and the driver runs the literal frame, whose copy-back order decides what a shared
// array ends as. NoMemory: the heap refused the working block, nothing was written.
// Cancelled: the call's cancel flag stopped it between two blocks of steps; the outputs
// may be partly written.
enum class Outcome { Done, Shared, NoMemory, Cancelled };

Outcome try_forward(const ForwardCall& call);
Outcome try_backward(const BackwardCall& call);

}  // namespace orvanel::fast
