// The exported forward functions, in the order of orvanel.h: each kernel is the
// recursion of filter.hpp over its variant's chain view, each driver a `drive` of its
// description in drivers.hpp.
#include "forward/drivers.hpp"

namespace {

using orvanel::model::Annotated;
using orvanel::model::Homogeneous;
using orvanel::model::Restarting;
namespace forward = orvanel::forward;
namespace model = orvanel::model;

}  // namespace

extern "C" {

// ------------------------------------------------------------------ homogeneous

ORVANEL_API double NormaliseF0(Vect Init, Mat E, int K) {
  return model::initial_normaliser(Homogeneous{Init, nullptr}, E, K);
}

// Supplies the row 0 that CalculF starts from, so it has to run first.
ORVANEL_API void CalculF0(Vect Init, Mat E, Mat F, int K) {
  model::filter_initial(Homogeneous{Init, nullptr}, E, F, K);
}

// `row` is the row of F that is summed, the step before the one predicted. The homogeneous view
// ignores both step and width, so a shorter `end` cuts the sum without shifting the columns.
ORVANEL_API double sumFPi(Mat A, Mat F, int start, int end, int col, int row) {
  return model::predicted(Homogeneous{nullptr, A}, F, start, end, col, row);
}

// Reads row t-1 of F and row t of E, so t starts at 1. K <= 0 gives 0.0 without touching a matrix.
ORVANEL_API double Normalise(Mat A, Mat E, Mat F, int K, int t) {
  return forward::normaliser(Homogeneous{nullptr, A}, E, F, K, t);
}

// The divisor is used untested: if every product of a row is 0, then 0/0 makes that row NaN, and
// the later rows inherit it.
ORVANEL_API void CalculF(Mat A, Mat E, Mat F, int K, int T) {
  forward::filter_steps(Homogeneous{nullptr, A}, E, F, K, T);
}

// The fields left out stay null, and kForward names no first class, so no annotation is checked.
// Designated initialisers must keep the member order of Call.
ORVANEL_API void Forward(Vect emission, Vect initial, Vect transition, int* nTimes, int* nStates, Vect F) {
  forward::drive(forward::kForward, {.E = emission, .init = initial, .A = transition,
                                     .nTimes = nTimes, .nStates = nStates, .F = F});
}

// -------------------------------------------------------------------- annotated

ORVANEL_API double NormaliseF0Annot(Mat Init, Mat E, int* a, int K) {
  return model::initial_normaliser(Annotated{Init, nullptr, a}, E, K);
}

ORVANEL_API void CalculF0Annot(Mat Init, Mat E, Mat F, int* a, int K) {
  model::filter_initial(Annotated{Init, nullptr, a}, E, F, K);
}

ORVANEL_API double sumFPiAnnot(Mat A, Mat F, int* a, int start, int end, int col, int t) {
  return model::predicted(Annotated{nullptr, A, a}, F, start, end, col, t);
}

// The class used is a[t], that of the row being normalised, because the sum asks the chain for
// transition t-1.
ORVANEL_API double NormaliseAnnot(Mat A, Mat E, Mat F, int* a, int K, int t) {
  return forward::normaliser(Annotated{nullptr, A, a}, E, F, K, t);
}

ORVANEL_API void CalculFAnnot(Mat A, Mat E, Mat F, int* a, int K, int T) {
  forward::filter_steps(Annotated{nullptr, A, a}, E, F, K, T);
}

// A call that is not accepted returns with F untouched and no error signal. Classes are checked
// from step 0 on, as a[0] picks the initial column.
ORVANEL_API void Forward_Annot(Vect emission, Vect initial, Vect transition, int* annotation, int* nTimes, int* nStates,
                               int* nClasses, Vect F) {
  forward::drive(forward::kForwardAnnot, {.E = emission, .init = initial, .A = transition, .a = annotation,
                                          .nTimes = nTimes, .nStates = nStates, .nClasses = nClasses, .F = F});
}

// ---------------------------------------------------------- annotated with restarts

// Step 0 is never a restart: the step-0 kernels are the annotated ones.
ORVANEL_API double NormaliseF0Annot_restart0(Mat Init, Mat E, int* a, int K) {
  return model::initial_normaliser(Annotated{Init, nullptr, a}, E, K);
}

ORVANEL_API void CalculF0Annot_restart0(Mat Init, Mat E, Mat F, int* a, int K) {
  model::filter_initial(Annotated{Init, nullptr, a}, E, F, K);
}

// If r[t] is set, the weight is Init[i][a[t + 1] - 1] for any col, so every column gets the same
// sum: F row (0.25, 0.75) with weights (0.6, 0.4) gives 0.15 + 0.30 = 0.45.
ORVANEL_API double sumFPiAnnot_restart0(Mat Init, Mat A, Mat F, int* a, int* r, int start, int end, int col, int t) {
  return model::predicted(Restarting{Init, A, a, r}, F, start, end, col, t);
}

// Across a restart that common sum cancels in the division: with 0.45 and E row (0.2, 0.6), c =
// 0.36 and the filtered row is (0.25, 0.75), which is E over its own sum 0.8.
ORVANEL_API double NormaliseAnnot_restart0(Mat Init, Mat A, Mat E, Mat F, int* a, int* r, int K, int t) {
  return forward::normaliser(Restarting{Init, A, a, r}, E, F, K, t);
}

// Row t looks at flag r[t - 1] and class a[t], so the last flag read is r[T - 2].
ORVANEL_API void CalculFAnnot_restart0(Mat Init, Mat A, Mat E, Mat F, int* a, int* r, int K, int T) {
  forward::filter_steps(Restarting{Init, A, a, r}, E, F, K, T);
}

ORVANEL_API void Forward_Annot_restart0(Vect emission, Vect initial, Vect transition, int* annotation, int* restart,
                                        int* nTimes, int* nStates, int* nClasses, Vect F) {
  forward::drive(forward::kForwardRestart, {.E = emission, .init = initial, .A = transition, .a = annotation,
                                            .r = restart, .nTimes = nTimes, .nStates = nStates,
                                            .nClasses = nClasses, .F = F});
}

}  // extern "C"
