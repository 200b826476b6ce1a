// Forward filter of the annotated chain: the class of step 0 picks the initial column,
// the class of each later step the transition block that leads into it.
#include "exchange/frame.hpp"
#include "fast/stream.hpp"
#include "forward/drivers.hpp"
#include "forward/filter.hpp"
#include "model/chain.hpp"
#include "model/host_arrays.hpp"

namespace {

using orvanel::model::Annotated;
namespace forward = orvanel::forward;
namespace model = orvanel::model;

}  // namespace

extern "C" {

ORVANEL_API double NormaliseF0Annot(Mat Init, Mat E, int* a, int K) {
  return forward::initial_normaliser(Annotated{Init, nullptr, a}, E, K);
}

ORVANEL_API void CalculF0Annot(Mat Init, Mat E, Mat F, int* a, int K) {
  forward::filter_initial(Annotated{Init, nullptr, a}, E, F, K);
}

// Here t is the earlier step: the chain's at(t, end) takes the class from a[t + 1]. `end` doubles
// as the block width, so class 2 with end = 3 starts at column 3; for a class above 1, only end =
// K lands on its block.
ORVANEL_API double sumFPiAnnot(Mat A, Mat F, int* a, int start, int end, int col, int t) {
  return forward::predicted(Annotated{nullptr, A, a}, F, start, end, col, t);
}

ORVANEL_API double NormaliseAnnot(Mat A, Mat E, Mat F, int* a, int K, int t) {
  return forward::normaliser(Annotated{nullptr, A, a}, E, F, K, t);
}

// Row 0 of F must be filled beforehand, since each row is built from the one before it. T <= 1
// writes nothing.
ORVANEL_API void CalculFAnnot(Mat A, Mat E, Mat F, int* a, int K, int T) {
  forward::filter_steps(Annotated{nullptr, A, a}, E, F, K, T);
}

ORVANEL_API void Forward_Annot(Vect emission, Vect initial, Vect transition, int* annotation, int* nTimes, int* nStates,
                               int* nClasses, Vect F) {
  forward::annotated_driver(emission, initial, transition, annotation, nullptr, false, nTimes, nStates, nClasses, F);
}

}  // extern "C"

void orvanel::forward::annotated_driver(Vect emission, Vect initial, Vect transition, int* annotation, int* restart,
                                        bool restarting, int* nTimes, int* nStates, int* nClasses, Vect F) {
  const auto shape = model::read_shape(nTimes, nStates, nClasses, true);
  if (!shape) return;
  const int T = shape->T, K = shape->K, M = shape->M;
  // The presence test stands left of the || so that a null annotation is turned away before the
  // class check reads its T entries. Without restarts the flags are listed with 0 cells, as there
  // are none to read.
  if (!model::all_present({{emission, shape->step_cells()},
                           {initial, shape->initial_cells()},
                           {transition, shape->transition_cells()},
                           {annotation, shape->steps()},
                           {restart, restarting ? shape->transitions() : 0},
                           {F, shape->step_cells()}}) ||
      !model::classes_in_range(annotation, 0, T, M))
    return;

  // Whatever pointer came in, the fast path gets null flags unless the call is a restarting one.
  if (!restarting) restart = nullptr;
  if (fast::try_forward({*shape, emission, initial, transition, annotation, restart, F})) return;
  // These enumerators index the matrix list below, so the two orders must change together.
  enum { kE, kInit, kF, kA };
  exchange::run_frame<4>({{{emission, T, K}, {initial, K, M}, {F, T, K}, {transition, K, K * M}}}, {kE, kA, kF, kInit},
                         {kE, kF, kA, kInit}, [&](const auto& m) {
                           // The branch picks the chain type once per call, and the Annotated one
                           // never reads the flags. Both index vectors bypass the frame and are
                           // read from the host's arrays.
                           if (restarting)
                             filter(model::Restarting{m[kInit], m[kA], annotation, restart}, m[kE], m[kF], K, T);
                           else
                             filter(Annotated{m[kInit], m[kA], annotation}, m[kE], m[kF], K, T);
                         });
}
