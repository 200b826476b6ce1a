// The exported backward functions, in the order of orvanel.h: each kernel is the
// recursion of smoother.hpp over its variant's chain view, each driver a `drive` of its
// description in drivers.hpp.
#include "backward/drivers.hpp"

namespace {

using orvanel::model::Annotated;
using orvanel::model::Homogeneous;
using orvanel::model::Restarting;
namespace backward = orvanel::backward;
namespace model = orvanel::model;

}  // namespace

extern "C" {

// ------------------------------------------------------------------ homogeneous

ORVANEL_API void CalculTauN(Mat F, int T, int K, Mat Tau) { backward::smooth_last(F, T, K, Tau); }

ORVANEL_API double sumFPi2(Mat A, Mat F, int start, int end, int col, int row) {
  return model::predicted(Homogeneous{nullptr, A}, F, start, end, col, row);
}

// G[t+1][j] sums F[t][i]*A(i, j) over i in ascending order, so F has to be complete before this
// call.
ORVANEL_API void CalculG(Mat A, Mat F, int K, int T, Mat G) { backward::predict(Homogeneous{nullptr, A}, F, K, T, G); }

// Each term divides a weighted Tau entry by the matching G entry. Where both are zero the term
// counts as +0.0, so a state with no predicted mass, say 0.3*0 over 0, does not turn the whole sum
// into NaN.
ORVANEL_API double CalculSommeTau(Mat A, Mat Tau, Mat G, int start, int end, int j, int u) {
  return backward::backward_sum(Homogeneous{nullptr, A}, Tau, G, start, end, j, u);
}

// Needs G from CalculG and the last row of Tau from CalculTauN, since each row is built from the
// one after it. A state with F = 0 gets +0.0 even if its backward sum overflows, where 0 times
// infinity would give NaN.
ORVANEL_API void CalculTau(Mat A, Mat F, int K, int T, Mat G, Mat Tau) {
  backward::smooth(Homogeneous{nullptr, A}, F, K, T, G, Tau);
}

// The fields left out of the Call stay null, which suits kBackward because its argument list names
// neither initial weights, classes nor flags. Designated initialisers must follow the order in
// which Call declares its fields.
ORVANEL_API void Backward(Vect F, Vect transition, int* nTimes, int* nStates, Vect Tau, Vect G) {
  backward::drive(backward::kBackward, {.F = F, .A = transition, .nTimes = nTimes, .nStates = nStates,
                                        .Tau = Tau, .G = G});
}

// -------------------------------------------------------------------- annotated

ORVANEL_API void CalculTauNAnnot(Mat F, int T, int K, Mat Tau) { backward::smooth_last(F, T, K, Tau); }

ORVANEL_API double sumFPi2Annot(Mat A, Mat F, int* a, int start, int end, int col, int t) {
  return model::predicted(Annotated{nullptr, A, a}, F, start, end, col, t);
}

ORVANEL_API void CalculGAnnot(Mat A, Mat F, int* a, int K, int T, Mat G) {
  backward::predict(Annotated{nullptr, A, a}, F, K, T, G);
}

ORVANEL_API double CalculSommeTauAnnot(Mat A, Mat Tau, Mat G, int* a, int start, int end, int j, int u) {
  return backward::backward_sum(Annotated{nullptr, A, a}, Tau, G, start, end, j, u);
}

ORVANEL_API void CalculTauAnnot(Mat A, Mat F, int* a, int K, int T, Mat G, Mat Tau) {
  backward::smooth(Annotated{nullptr, A, a}, F, K, T, G, Tau);
}

// Takes the class count as well, since the transition array holds one K x K block per class.
// annotation[0] belongs to no transition and does not affect the result.
ORVANEL_API void Backward_Annot(Vect F, Vect transition, int* annotation, int* nTimes, int* nStates, int* nClasses,
                                Vect Tau, Vect G) {
  backward::drive(backward::kBackwardAnnot, {.F = F, .A = transition, .a = annotation, .nTimes = nTimes,
                                             .nStates = nStates, .nClasses = nClasses, .Tau = Tau, .G = G});
}

// ---------------------------------------------------------- annotated with restarts

ORVANEL_API void CalculTauNAnnot_restart0(Mat F, int T, int K, Mat Tau) { backward::smooth_last(F, T, K, Tau); }

ORVANEL_API double sumFPi2Annot_restart0(Mat Init, Mat A, Mat F, int* a, int* r, int start, int end, int col, int t) {
  return model::predicted(Restarting{Init, A, a, r}, F, start, end, col, t);
}

// A non-zero r[t] puts the restart weight in place of the transition t -> t+1, so this variant's
// view needs Init where the others pass null. CalculTauAnnot_restart0 must get the same Init, a
// and r, or its quotients would divide by a G built from other weights.
ORVANEL_API void CalculGAnnot_restart0(Mat Init, Mat A, Mat F, int* a, int* r, int K, int T, Mat G) {
  backward::predict(Restarting{Init, A, a, r}, F, K, T, G);
}

ORVANEL_API double CalculSommeTauAnnot_restart0(Mat Init, Mat A, Mat Tau, Mat G, int* a, int* r, int start, int end,
                                                int j, int u) {
  return backward::backward_sum(Restarting{Init, A, a, r}, Tau, G, start, end, j, u);
}

ORVANEL_API void CalculTauAnnot_restart0(Mat Init, Mat A, Mat F, int* a, int* r, int K, int T, Mat G, Mat Tau) {
  backward::smooth(Restarting{Init, A, a, r}, F, K, T, G, Tau);
}

// With T = 4, the three transitions use restart[0] to restart[2] and annotation[1] to
// annotation[3]; the flag of the last step has no transition to replace.
ORVANEL_API void Backward_Annot_restart0(Vect initial, Vect F, Vect transition, int* annotation, int* restart,
                                         int* nTimes, int* nStates, int* nClasses, Vect Tau, Vect G) {
  backward::drive(backward::kBackwardRestart, {.init = initial, .F = F, .A = transition, .a = annotation,
                                               .r = restart, .nTimes = nTimes, .nStates = nStates,
                                               .nClasses = nClasses, .Tau = Tau, .G = G});
}

}  // extern "C"
