// Forward filter of the homogeneous chain: one transition matrix, one initial vector.
#include "exchange/frame.hpp"
#include "fast/stream.hpp"
#include "forward/filter.hpp"
#include "model/chain.hpp"
#include "model/host_arrays.hpp"

namespace {

using orvanel::model::Homogeneous;
namespace forward = orvanel::forward;
namespace model = orvanel::model;

// A view for step 0 alone: its at() would hand out a null matrix.
Homogeneous initial_only(const double* init) { return {init, nullptr}; }
// The counterpart for later steps, which take their weights from at() and leave the null vector
// unread.
Homogeneous transitions_only(Mat A) { return {nullptr, A}; }

}  // namespace

extern "C" {

ORVANEL_API double NormaliseF0(Vect Init, Mat E, int K) {
  return forward::initial_normaliser(initial_only(Init), E, K);
}

ORVANEL_API void CalculF0(Vect Init, Mat E, Mat F, int K) { forward::filter_initial(initial_only(Init), E, F, K); }

ORVANEL_API double sumFPi(Mat A, Mat F, int start, int end, int col, int row) {
  return forward::predicted(transitions_only(A), F, start, end, col, row);
}

ORVANEL_API double Normalise(Mat A, Mat E, Mat F, int K, int t) {
  return forward::normaliser(transitions_only(A), E, F, K, t);
}

// Each row is summed twice, once for its normaliser and once for its cells, so the cost grows with
// T * K * K.
ORVANEL_API void CalculF(Mat A, Mat E, Mat F, int K, int T) { forward::filter_steps(transitions_only(A), E, F, K, T); }

ORVANEL_API void Forward(Vect emission, Vect initial, Vect transition, int* nTimes, int* nStates, Vect F) {
  // The chain has no classes, hence the null count and the false flag.
  const auto shape = model::read_shape(nTimes, nStates, nullptr, false);
  if (!shape) return;
  const int T = shape->T, K = shape->K;
  if (!model::all_present({{emission, shape->step_cells()},
                           {initial, shape->initial_cells()},
                           {transition, shape->transition_cells()},
                           {F, shape->step_cells()}}))
    return;

  // True means the call is finished; otherwise the plain recursion below runs on the frame's
  // matrices.
  if (orvanel::fast::try_forward({*shape, emission, initial, transition, nullptr, nullptr, F})) return;
  enum { kE, kF, kA };
  // The three matrices are listed in the order of the enumerators, which index `m` in the lambda.
  // The initial vector is not among them.
  orvanel::exchange::run_frame<3>({{{emission, T, K}, {F, T, K}, {transition, K, K}}}, {kE, kA, kF}, {kE, kF, kA},
                                  [&](const auto& m) {
                                    // `initial` is read straight from the host's array, since
                                    // InitialVector needs only a pointer to K consecutive weights.
                                    forward::filter(Homogeneous{initial, m[kA]}, m[kE], m[kF], K, T);
                                  });
}

}  // extern "C"
