#include "fast/drivers.hpp"

#include <cstdint>
#include <initializer_list>

#include "exchange/exchange.hpp"
#include "fast/dispatch.hpp"
#include "fast/streams.hpp"

namespace orvanel::fast {
namespace {

using exchange::copy_bits;
using exchange::host_index;

// ------------------------------------------------------------------ sharing

struct Extent {
  std::uintptr_t begin;
  std::size_t bytes;
};

template <class T>
Extent extent(const T* data, std::size_t count) {
  return {reinterpret_cast<std::uintptr_t>(data), data != nullptr ? count * sizeof(T) : 0};
}

bool any_shared(std::initializer_list<Extent> extents) {
  for (const Extent* x = extents.begin(); x != extents.end(); ++x)
    for (const Extent* y = x + 1; y != extents.end(); ++y)
      if (x->bytes > 0 && y->bytes > 0 && x->begin < y->begin + y->bytes && y->begin < x->begin + x->bytes) return true;
  return false;
}

// ------------------------------------------------------------------- plan

// Doubles per buffer. The forward's four buffers stay in the nearest cache beside the
// weights. The backward copies its blocks between them, out of the way of its steps:
// larger blocks read and write longer runs of each host column there, and run fewer
// starts of the chain of steps (bench/NOTES.md, "Backward rows of known width, longer
// backward blocks, rings for aliased columns").
constexpr int kForwardBufferCells = 2048, kBackwardBufferCells = 8192;

Plan plan_for(int K, int T, int buffer_cells) {
  const Tuning tune = tuning();
  const Kernels& table = *tune.kernels;
  const int padded = (K + table.lanes - 1) / table.lanes * table.lanes;
  const bool in_columns = padded == table.lanes;
  return {table, padded, in_columns ? 1 : block_steps(padded, buffer_cells, tune.block_steps, T), in_columns,
          padded <= 8 * table.lanes};
}

}  // namespace

Outcome try_forward(const ForwardCall& c) {
  const int T = c.shape.T, K = c.shape.K, M = c.shape.M;
  const model::Shape& shape = c.shape;
  if (any_shared({extent(c.E, shape.step_cells()), extent(c.init, shape.initial_cells()),
                  extent(c.A, shape.transition_cells()), extent(c.a, shape.steps()), extent(c.r, shape.transitions()),
                  extent(c.F, shape.step_cells())}))
    return Outcome::Shared;
  if (K == 0) return Outcome::Done;

  const Plan plan = plan_for(K, T, kForwardBufferCells);
  const int n = plan.padded;
  // In columns, one row of each for step 0; in blocks, two blocks of each: the one
  // computed and the one copied between its steps.
  const std::size_t block = cells(plan.block, n), second = plan.in_columns ? 0 : block;
  double *rows = nullptr, *restarts = nullptr;
  ForwardBuffers buffers{};
  Workspace workspace;
  if (!workspace.take({{&rows, cells(K, n) * M},
                       {&restarts, c.r != nullptr ? cells(M, n) : 0},
                       {&buffers.E[0], block},
                       {&buffers.E[1], second},
                       {&buffers.F[0], block},
                       {&buffers.F[1], second}}))
    return Outcome::NoMemory;
  lay_out_rows(c.A, K, M, n, rows);
  if (c.r != nullptr) lay_out_columns(c.init, K, M, n, restarts);
  const Transitions transitions{K, n, rows, nullptr, restarts, c.a, c.r};
  const bool done = plan.in_columns ? forward_in_columns(plan, transitions, c, buffers.E[0], buffers.F[0])
                                    : forward_in_blocks(plan, transitions, c, buffers);
  return done ? Outcome::Done : Outcome::Cancelled;
}

Outcome try_backward(const BackwardCall& c) {
  const int T = c.shape.T, K = c.shape.K, M = c.shape.M;
  const model::Shape& shape = c.shape;
  if (any_shared({extent(c.r != nullptr ? c.init : nullptr, shape.initial_cells()), extent(c.F, shape.step_cells()),
                  extent(c.A, shape.transition_cells()),
                  extent(c.a != nullptr ? c.a + 1 : nullptr, shape.transitions()), extent(c.r, shape.transitions()),
                  extent(c.Tau, shape.step_cells()), extent(c.G, shape.step_cells())}))
    return Outcome::Shared;
  if (K == 0) return Outcome::Done;

  const Plan plan = plan_for(K, T, kBackwardBufferCells);
  const int n = plan.padded;
  const std::size_t block = plan.in_columns ? 0 : cells(plan.block, n);  // in columns, no buffers
  double *rows = nullptr, *columns = nullptr, *restarts = nullptr;
  BackwardBuffers buffers{};
  Workspace workspace;
  if (!workspace.take({{&rows, cells(K, n) * M},
                       {&columns, cells(K, n) * M},
                       {&restarts, c.r != nullptr ? cells(M, n) : 0},
                       {&buffers.F, block},
                       {&buffers.G, block},
                       {&buffers.Tau, block},
                       {&buffers.next, static_cast<std::size_t>(n)}}))
    return Outcome::NoMemory;
  lay_out_rows(c.A, K, M, n, rows);
  lay_out_columns(c.A, K, K * M, n, columns);
  if (c.r != nullptr) lay_out_columns(c.init, K, M, n, restarts);
  const Transitions transitions{K, n, rows, columns, restarts, c.a, c.r};

  for (int k = 0; k < K; ++k) {  // the last row of Tau is the last row of F
    copy_bits(&c.Tau[host_index(T - 1, k, T)], &c.F[host_index(T - 1, k, T)]);
    copy_bits(&buffers.next[k], &c.F[host_index(T - 1, k, T)]);
  }
  const bool done = plan.in_columns ? backward_in_columns(plan, transitions, c, buffers.next)
                                    : backward_in_blocks(plan, transitions, c, buffers);
  if (!done) return Outcome::Cancelled;
  if (T >= 2)
    for (int k = 0; k < K; ++k) c.G[host_index(0, k, T)] = 0.0;
  return Outcome::Done;
}

}  // namespace orvanel::fast
