// Backward smoother of the annotated chain: the class of the later step of each
// transition selects the block.
#include "backward/smoother.hpp"
#include "exchange/frame.hpp"
#include "fast/stream.hpp"
#include "model/chain.hpp"
#include "model/host_arrays.hpp"

namespace {

using orvanel::model::Annotated;
namespace backward = orvanel::backward;
namespace model = orvanel::model;

// The backward recursion of this chain weighs transitions only, so the view's initial weights stay
// null and must not be read through it.
Annotated transitions_only(Mat A, const int* a) { return {nullptr, A, a}; }

}  // namespace

extern "C" {

ORVANEL_API void CalculTauNAnnot(Mat F, int T, int K, Mat Tau) { backward::smooth_last(F, T, K, Tau); }

ORVANEL_API double sumFPi2Annot(Mat A, Mat F, int* a, int start, int end, int col, int t) {
  return orvanel::forward::predicted(transitions_only(A, a), F, start, end, col, t);
}

ORVANEL_API void CalculGAnnot(Mat A, Mat F, int* a, int K, int T, Mat G) {
  backward::predict(transitions_only(A, a), F, K, T, G);
}

ORVANEL_API double CalculSommeTauAnnot(Mat A, Mat Tau, Mat G, int* a, int start, int end, int j, int u) {
  return backward::backward_sum(transitions_only(A, a), Tau, G, start, end, j, u);
}

// Runs from the last step back: row t of Tau needs row t+1 of both Tau and G, so CalculTauNAnnot
// and CalculGAnnot have to fill those first.
ORVANEL_API void CalculTauAnnot(Mat A, Mat F, int* a, int K, int T, Mat G, Mat Tau) {
  backward::smooth(transitions_only(A, a), F, K, T, G, Tau);
}

ORVANEL_API void Backward_Annot(Vect F, Vect transition, int* annotation, int* nTimes, int* nStates, int* nClasses,
                                Vect Tau, Vect G) {
  // A refused shape, a missing array or a class outside 1..M returns silently, before any output
  // is written. The class check starts at index 1 because transition t -> t+1 takes its block from
  // annotation[t+1]: with T = 3, only entries 1 and 2 select one.
  const auto shape = model::read_shape(nTimes, nStates, nClasses, true);
  if (!shape) return;
  const int T = shape->T, K = shape->K, M = shape->M;
  if (!model::all_present({{F, shape->step_cells()},
                           {transition, shape->transition_cells()},
                           {annotation, shape->transitions()},
                           {Tau, shape->step_cells()},
                           {G, shape->step_cells()}}) ||
      !model::classes_in_range(annotation, 1, T, M))
    return;

  if (orvanel::fast::try_backward({*shape, nullptr, F, transition, annotation, nullptr, Tau, G})) return;
  // These values index the matrix list given to run_frame, so both must keep the same order.
  enum { kF, kA, kTau, kG };
  orvanel::exchange::run_frame<4>(
      {{{F, T, K}, {transition, K, K * M}, {Tau, T, K}, {G, T, K}}}, {kA, kF, kTau, kG}, {kF, kA, kTau, kG},
      [&](const auto& m) { backward::smooth_all(transitions_only(m[kA], annotation), m[kF], K, T, m[kG], m[kTau]); });
}

}  // extern "C"
