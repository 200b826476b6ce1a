// The fast drivers of chains whose row spans two vectors or more: blocks of steps
// gathered from the host's columns into row-major buffers, computed on, and scattered
// back.
#include <cstring>

#include "fast/streams.hpp"

namespace orvanel::fast {

bool forward_in_blocks(const Plan& plan, const Transitions& tr, const ForwardCall& c, const ForwardBuffers& buffers) {
  const int T = c.shape.T, K = c.shape.K, n = plan.padded, B = plan.block;
  double* const* E = buffers.E;
  double* const* F = buffers.F;
  fill_padding(E[0], B, K, n, 0.0);
  fill_padding(E[1], B, K, n, 0.0);
  const auto steps_from = [&](int t0) { return B < T - t0 ? B : T - t0; };
  BlockCopy::gather(c.E, T, K, 0, steps_from(0), E[0], n).run();
  filter_first_row(c, E[0], F[0]);
  for (int t0 = 0, k = 0; t0 < T; t0 += B, k ^= 1) {
    if (cancelled(c.cancel)) return false;
    const int b = steps_from(t0);
    NeighbourCopies copies;  // the gather of the next block and the scatter of the one before
    if (t0 + b < T) copies.add(BlockCopy::gather(c.E, T, K, t0 + b, steps_from(t0 + b), E[k ^ 1], n));
    if (t0 > 0) copies.add(BlockCopy::scatter(F[k ^ 1], n, B, K, t0 - B, T, c.F));
    const int first = t0 > 0 ? t0 : 1;  // row 0 has no step
    const bool interleaved = plan.interleave_copies && first < t0 + b;
    if (!interleaved) copies.run();
    const double* before = t0 > 0 ? F[k ^ 1] + cells(B - 1, n) : F[k];
    const std::size_t skip = cells(first - t0, n);
    plan.kernels.forward(tr, first, t0 + b, before, E[k] + skip, F[k] + skip,
                         interleaved ? copies.interleaved() : InterleavedWork{});
    if (t0 + b == T) BlockCopy::scatter(F[k], n, b, K, t0, T, c.F).run();
  }
  return true;
}

bool backward_in_blocks(const Plan& plan, const Transitions& tr, const BackwardCall& c,
                        const BackwardBuffers& buffers) {
  const int T = c.shape.T, K = c.shape.K, n = plan.padded, B = plan.block;
  // Not a zero: the backward steps look for zero filtered weights in whole vectors.
  fill_padding(buffers.F, B, K, n, 1.0);
  // Transitions u0-1 -> u0 .. u1-2 -> u1-1, from the last block down.
  for (int u1 = T, u0; u1 > 1; u1 = u0) {
    if (cancelled(c.cancel)) return false;
    u0 = u1 - B > 1 ? u1 - B : 1;
    const int b = u1 - u0;
    BlockCopy::gather(c.F, T, K, u0 - 1, b, buffers.F, n).run();
    plan.kernels.backward(tr, u0, u1, buffers.F, buffers.next, buffers.G, buffers.Tau);
    BlockCopy::scatter(buffers.G, n, b, K, u0, T, c.G).run();
    BlockCopy::scatter(buffers.Tau, n, b, K, u0 - 1, T, c.Tau).run();
    std::memcpy(buffers.next, buffers.Tau, cells(n, 1) * sizeof(double));
  }
  return true;
}

}  // namespace orvanel::fast
