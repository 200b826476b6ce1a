// Forward filter of the annotated chain with restarts: across a flagged step the
// transition is replaced by the restart weight, so the filtered row that follows is
// the normalised emission row.
#include "forward/drivers.hpp"
#include "forward/filter.hpp"
#include "model/chain.hpp"

namespace {

using orvanel::model::Annotated;
using orvanel::model::Restarting;
namespace forward = orvanel::forward;

}  // namespace

extern "C" {

// Step 0 is never a restart: these are the annotated kernels.
ORVANEL_API double NormaliseF0Annot_restart0(Mat Init, Mat E, int* a, int K) {
  return forward::initial_normaliser(Annotated{Init, nullptr, a}, E, K);
}

ORVANEL_API void CalculF0Annot_restart0(Mat Init, Mat E, Mat F, int* a, int K) {
  forward::filter_initial(Annotated{Init, nullptr, a}, E, F, K);
}

ORVANEL_API double sumFPiAnnot_restart0(Mat Init, Mat A, Mat F, int* a, int* r, int start, int end, int col, int t) {
  return forward::predicted(Restarting{Init, A, a, r}, F, start, end, col, t);
}

ORVANEL_API double NormaliseAnnot_restart0(Mat Init, Mat A, Mat E, Mat F, int* a, int* r, int K, int t) {
  return forward::normaliser(Restarting{Init, A, a, r}, E, F, K, t);
}

ORVANEL_API void CalculFAnnot_restart0(Mat Init, Mat A, Mat E, Mat F, int* a, int* r, int K, int T) {
  forward::filter_steps(Restarting{Init, A, a, r}, E, F, K, T);
}

ORVANEL_API void Forward_Annot_restart0(Vect emission, Vect initial, Vect transition, int* annotation, int* restart,
                                        int* nTimes, int* nStates, int* nClasses, Vect F) {
  forward::annotated_driver(emission, initial, transition, annotation, restart, true, nTimes, nStates, nClasses, F);
}

}  // extern "C"
