// The fast drivers of chains whose row is one vector: row 0 (forward) in a buffer row,
// every other step in registers on the host's columns.
#include "fast/streams.hpp"

namespace orvanel::fast {

void forward_in_columns(const Plan& plan, const Transitions& tr, const ForwardCall& c, double* e_row, double* f_row) {
  const int T = c.shape.T, K = c.shape.K;
  fill_padding(e_row, 1, K, plan.padded, 0.0);
  BlockCopy::gather(c.E, T, K, 0, 1, e_row, plan.padded).run();
  filter_first_row(c, e_row, f_row);
  BlockCopy::scatter(f_row, plan.padded, 1, K, 0, T, c.F).run();
  plan.kernels.forward_in_columns(tr, 1, T, f_row, c.E, c.F, T);
}

void backward_in_columns(const Plan& plan, const Transitions& tr, const BackwardCall& c, const double* next) {
  plan.kernels.backward_in_columns(tr, 1, c.shape.T, c.F, next, c.G, c.Tau, c.shape.T);
}

}  // namespace orvanel::fast
