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
};

// What became of a call. Shared: two of its arrays share memory, nothing was touched,
// and the driver runs the literal frame, whose copy-back order decides what a shared
// array ends as. NoMemory: the heap refused the working block, nothing was written.
enum class Outcome { Done, Shared, NoMemory };

Outcome try_forward(const ForwardCall& call);
Outcome try_backward(const BackwardCall& call);

}  // namespace orvanel::fast
