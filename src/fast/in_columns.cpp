// The fast drivers of chains whose row is one vector: row 0 (forward) in a buffer row,
// every other step in registers on the host's columns.
#include "fast/streams.hpp"

namespace orvanel::fast {
namespace {

// Steps between two reads of a call's cancel flag. The kernels run the steps of each
// span from the row before it, read back from the host's columns with its bits.
constexpr int kStepsBetweenReads = 4096;

}  // namespace

bool forward_in_columns(const Plan& plan, const Transitions& tr, const ForwardCall& c, double* e_row, double* f_row) {
  const int T = c.shape.T, K = c.shape.K;
  fill_padding(e_row, 1, K, plan.padded, 0.0);
  BlockCopy::gather(c.E, T, K, 0, 1, e_row, plan.padded).run();
  filter_first_row(c, e_row, f_row);
  BlockCopy::scatter(f_row, plan.padded, 1, K, 0, T, c.F).run();
  for (int t0 = 1, t1; t0 < T; t0 = t1) {
    if (cancelled(c.cancel)) return false;
    t1 = c.cancel == nullptr || T - t0 <= kStepsBetweenReads ? T : t0 + kStepsBetweenReads;
    if (t0 > 1) BlockCopy::gather(c.F, T, K, t0 - 1, 1, f_row, plan.padded).run();
    plan.kernels.forward_in_columns(tr, t0, t1, f_row, c.E, c.F, T);
  }
  return true;
}

bool backward_in_columns(const Plan& plan, const Transitions& tr, const BackwardCall& c, double* next) {
  const int T = c.shape.T, K = c.shape.K;
  for (int u1 = T, u0; u1 > 1; u1 = u0) {
    if (cancelled(c.cancel)) return false;
    u0 = c.cancel == nullptr || u1 - 1 <= kStepsBetweenReads ? 1 : u1 - kStepsBetweenReads;
    if (u1 < T) BlockCopy::gather(c.Tau, T, K, u1 - 1, 1, next, plan.padded).run();
    plan.kernels.backward_in_columns(tr, u0, u1, c.F, next, c.G, c.Tau, T);
  }
  return true;
}

}  // namespace orvanel::fast
