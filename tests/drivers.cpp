/*
 * Ties each driver to two ways of running it: through the host's pointers, or as the sequence of
 * kernels on row-indexed matrices that should give the same result. Both are captureless lambdas
 * stored as plain function pointers, and a lookup by variant and direction finds the entry.
 */
#include "drivers.hpp"

namespace orvanel::testing {

const Driver kDrivers[6] = {
    {"Forward", Variant::Homogeneous, Direction::Forward,
     [](const Arguments& x) { Forward(x.E, x.init, x.A, x.nTimes, x.nStates, x.F); },
     [](const Working& w) {
       // Step 0 must come first: the recursion for step t reads row t-1 of F.
       CalculF0(w.init, w.E, w.F, w.K);
       CalculF(w.A, w.E, w.F, w.K, w.T);
     }},
    {"Backward", Variant::Homogeneous, Direction::Backward,
     [](const Arguments& x) { Backward(x.F, x.A, x.nTimes, x.nStates, x.Tau, x.G); },
     [](const Working& w) {
       // The last row of Tau seeds the backward pass, which gets each earlier row from the one
       // after it.
       CalculTauN(w.F, w.T, w.K, w.Tau);
       CalculTau(w.A, w.F, w.K, w.T, w.G, w.Tau);
     }},
    {"Forward_Annot", Variant::Annotated, Direction::Forward,
     [](const Arguments& x) { Forward_Annot(x.E, x.init, x.A, x.a, x.nTimes, x.nStates, x.nClasses, x.F); },
     [](const Working& w) {
       CalculF0Annot(w.Init, w.E, w.F, w.a, w.K);
       CalculFAnnot(w.A, w.E, w.F, w.a, w.K, w.T);
     }},
    {"Backward_Annot", Variant::Annotated, Direction::Backward,
     [](const Arguments& x) { Backward_Annot(x.F, x.A, x.a, x.nTimes, x.nStates, x.nClasses, x.Tau, x.G); },
     [](const Working& w) {
       CalculTauNAnnot(w.F, w.T, w.K, w.Tau);
       CalculTauAnnot(w.A, w.F, w.a, w.K, w.T, w.G, w.Tau);
     }},
    {"Forward_Annot_restart0", Variant::Restarting, Direction::Forward,
     [](const Arguments& x) {
       Forward_Annot_restart0(x.E, x.init, x.A, x.a, x.r, x.nTimes, x.nStates, x.nClasses, x.F);
     },
     [](const Working& w) {
       CalculF0Annot_restart0(w.Init, w.E, w.F, w.a, w.K);
       CalculFAnnot_restart0(w.Init, w.A, w.E, w.F, w.a, w.r, w.K, w.T);
     }},
    {"Backward_Annot_restart0", Variant::Restarting, Direction::Backward,
     [](const Arguments& x) {
       // Unlike the other backward drivers this one also needs the initial weights, because a
       // restart draws its predicted weights from them.
       Backward_Annot_restart0(x.init, x.F, x.A, x.a, x.r, x.nTimes, x.nStates, x.nClasses, x.Tau, x.G);
     },
     [](const Working& w) {
       CalculTauNAnnot_restart0(w.F, w.T, w.K, w.Tau);
       CalculTauAnnot_restart0(w.Init, w.A, w.F, w.a, w.r, w.K, w.T, w.G, w.Tau);
     }},
};

const Driver& driver(Variant variant, Direction direction) {
  for (const Driver& d : kDrivers)
    if (d.variant == variant && d.direction == direction) return d;
  // Not reached for the declared enumerators: the table holds all 3 x 2 pairs.
  return kDrivers[0];
}

}  // namespace orvanel::testing
