// The two ways the fast drivers stream a call, and what they share: the plan chosen for
// the running CPU and the call's K, and row 0 of the forward pass.
#pragma once

#include "fast/buffers.hpp"
#include "fast/drivers.hpp"
#include "fast/kernels.hpp"
#include "model/chain.hpp"
#include "model/sums.hpp"

namespace orvanel::fast {

// The kernel table of the running CPU, and the buffers' shape it implies.
struct Plan {
  const Kernels& kernels;
  int padded;       // lanes per buffer row
  int block;        // steps per streamed block
  bool in_columns;  // a row is one vector: the steps work on the host's columns
  // Whether the forward steps run the copies of the neighbouring blocks between them:
  // steps of up to eight vectors wait on their chain of dependent adds and leave the
  // pipes idle; wider ones keep the pipes and the nearest cache busy, and the copies
  // only crowd them.
  bool interleave_copies;
};

// Row 0 of F into the buffer row `f_row`, from row 0 of E in `e_row` and the initial
// column of class a[0].
inline void filter_first_row(const ForwardCall& c, double* e_row, double* f_row) {
  const double* column = c.init + (c.a != nullptr ? cells(c.shape.K, c.a[0] - 1) : 0);
  model::filter_initial(model::Homogeneous{column, nullptr}, &e_row, &f_row, c.shape.K);
}

// Rows of one vector, on the host's columns. Forward: `e_row` and `f_row` are buffer
// rows for step 0. Backward: `next` holds row T-1 of Tau. Each of these functions
// returns false when the call's cancel flag stopped it between two blocks of steps.
bool forward_in_columns(const Plan& plan, const Transitions& tr, const ForwardCall& c, double* e_row, double* f_row);
bool backward_in_columns(const Plan& plan, const Transitions& tr, const BackwardCall& c, double* next);

// Wider rows, streamed in blocks of plan.block steps. Forward: two buffers of E and of
// F, the block computed and the block copied between its steps. Backward: one block of
// F, G and Tau, and `next` holding row T-1 of Tau (then the first row of each block
// done).
struct ForwardBuffers {
  double* E[2];
  double* F[2];
};
struct BackwardBuffers {
  double *F, *G, *Tau, *next;
};
bool forward_in_blocks(const Plan& plan, const Transitions& tr, const ForwardCall& c, const ForwardBuffers& buffers);
bool backward_in_blocks(const Plan& plan, const Transitions& tr, const BackwardCall& c,
                        const BackwardBuffers& buffers);

}  // namespace orvanel::fast
