// Backward smoother of the annotated chain with restarts, over the same transition
// weights as the forward filter.
#include "backward/smoother.hpp"
#include "exchange/frame.hpp"
#include "fast/stream.hpp"
#include "model/chain.hpp"
#include "model/host_arrays.hpp"

namespace {

using orvanel::model::Restarting;
namespace backward = orvanel::backward;
namespace model = orvanel::model;

}  // namespace

extern "C" {

// Annotations and restarts play no part in the last row, which is F[T-1] whatever the chain.
ORVANEL_API void CalculTauNAnnot_restart0(Mat F, int T, int K, Mat Tau) { backward::smooth_last(F, T, K, Tau); }

ORVANEL_API double sumFPi2Annot_restart0(Mat Init, Mat A, Mat F, int* a, int* r, int start, int end, int col, int t) {
  return orvanel::forward::predicted(Restarting{Init, A, a, r}, F, start, end, col, t);
}

// Across a restart the weight depends on the earlier state i alone, so each state of that row of G
// gets the same sum.
ORVANEL_API void CalculGAnnot_restart0(Mat Init, Mat A, Mat F, int* a, int* r, int K, int T, Mat G) {
  backward::predict(Restarting{Init, A, a, r}, F, K, T, G);
}

// Here j is the earlier state and i, running over start..end-1, the later one. Across a restart
// w(j, i) is the same for each i, so it scales the whole sum.
ORVANEL_API double CalculSommeTauAnnot_restart0(Mat Init, Mat A, Mat Tau, Mat G, int* a, int* r, int start, int end,
                                                int j, int u) {
  return backward::backward_sum(Restarting{Init, A, a, r}, Tau, G, start, end, j, u);
}

// Rebuilds G before using it as the divisor, then walks u from T-1 down to 1; each row of Tau
// needs the one after it, so the order can't be reversed.
ORVANEL_API void CalculTauAnnot_restart0(Mat Init, Mat A, Mat F, int* a, int* r, int K, int T, Mat G, Mat Tau) {
  backward::smooth(Restarting{Init, A, a, r}, F, K, T, G, Tau);
}

// Returns nothing, so a refused shape, a missing array or a class out of range leaves the caller
// without an error code. The class check must come before the recursion, because a class selects
// the columns of both initial and transition.
ORVANEL_API void Backward_Annot_restart0(Vect initial, Vect F, Vect transition, int* annotation, int* restart,
                                         int* nTimes, int* nStates, int* nClasses, Vect Tau, Vect G) {
  const auto shape = model::read_shape(nTimes, nStates, nClasses, true);
  if (!shape) return;
  const int T = shape->T, K = shape->K, M = shape->M;
  if (!model::all_present({{initial, shape->initial_cells()},
                           {F, shape->step_cells()},
                           {transition, shape->transition_cells()},
                           {annotation, shape->transitions()},
                           {restart, shape->transitions()},
                           {Tau, shape->step_cells()},
                           {G, shape->step_cells()}}) ||
      !model::classes_in_range(annotation, 1, T, M))
    return;

  if (orvanel::fast::try_backward({*shape, initial, F, transition, annotation, restart, Tau, G})) return;
  // These index the matrix list below and must keep its order. The transition matrix holds M
  // blocks of K columns side by side: with K = 3, class 2 and later state 1 (from 0) meet in
  // column 1*3 + 1 = 4.
  enum { kInit, kF, kA, kTau, kG };
  orvanel::exchange::run_frame<5>(
      {{{initial, K, M}, {F, T, K}, {transition, K, K * M}, {Tau, T, K}, {G, T, K}}}, {kA, kF, kTau, kG, kInit},
      {kF, kA, kTau, kG, kInit}, [&](const auto& m) {
        backward::smooth_all(Restarting{m[kInit], m[kA], annotation, restart}, m[kF], K, T, m[kG], m[kTau]);
      });
}

}  // extern "C"
