// Backward smoother of the homogeneous chain.
#include "backward/smoother.hpp"
#include "exchange/frame.hpp"
#include "fast/stream.hpp"
#include "model/chain.hpp"
#include "model/host_arrays.hpp"

namespace {

using orvanel::model::Homogeneous;
namespace backward = orvanel::backward;
namespace model = orvanel::model;

// The backward recursion reads only the weights between steps, so the slot for initial weights
// stays null; don't hand this chain to code that reads them.
Homogeneous transitions_only(Mat A) { return {nullptr, A}; }

}  // namespace

extern "C" {

// Seeds the recursion by copying row T-1 of F bit for bit. T must be at least 1 when K is
// positive, since only K is checked.
ORVANEL_API void CalculTauN(Mat F, int T, int K, Mat Tau) { backward::smooth_last(F, T, K, Tau); }

ORVANEL_API double sumFPi2(Mat A, Mat F, int start, int end, int col, int row) {
  return orvanel::forward::predicted(transitions_only(A), F, start, end, col, row);
}

// With T = 3 this fills G[1] from F[0] and G[2] from F[1], and zeroes G[0].
ORVANEL_API void CalculG(Mat A, Mat F, int K, int T, Mat G) { backward::predict(transitions_only(A), F, K, T, G); }

// Needs u >= 1, because the weights are those of the transition u-1 -> u; an empty range start >=
// end gives 0.0.
ORVANEL_API double CalculSommeTau(Mat A, Mat Tau, Mat G, int start, int end, int j, int u) {
  return backward::backward_sum(transitions_only(A), Tau, G, start, end, j, u);
}

// Row T-1 of Tau must already be filled, as by CalculTauN: the loop runs down from it. G is
// recomputed here, so its earlier contents don't matter.
ORVANEL_API void CalculTau(Mat A, Mat F, int K, int T, Mat G, Mat Tau) {
  backward::smooth(transitions_only(A), F, K, T, G, Tau);
}

ORVANEL_API void Backward(Vect F, Vect transition, int* nTimes, int* nStates, Vect Tau, Vect G) {
  const auto shape = model::read_shape(nTimes, nStates, nullptr, false);
  if (!shape) return;
  const int T = shape->T, K = shape->K;
  if (!model::all_present({{F, shape->step_cells()},
                           {transition, shape->transition_cells()},
                           {Tau, shape->step_cells()},
                           {G, shape->step_cells()}}))
    return;

  if (orvanel::fast::try_backward({*shape, nullptr, F, transition, nullptr, nullptr, Tau, G})) return;
  enum { kF, kA, kTau, kG };
  orvanel::exchange::run_frame<4>(
      {{{F, T, K}, {transition, K, K}, {Tau, T, K}, {G, T, K}}}, {kA, kF, kTau, kG}, {kF, kA, kTau, kG},
      [&](const auto& m) { backward::smooth_all(transitions_only(m[kA]), m[kF], K, T, m[kG], m[kTau]); });
}

}  // extern "C"
