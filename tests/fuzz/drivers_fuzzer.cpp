// Feeds the six drivers arbitrary dimensions, classes, flags and weights (special
// values included), and some kernels indices inside their ranges. A driver must refuse
// what is invalid without touching any array, and otherwise compute exactly what its
// kernels compute; the sanitizers catch every access outside the arrays, which are
// allocated at their exact sizes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "orvanel.h"
#include "reader.hpp"
#include "support.hpp"

namespace {

using orvanel::testing::Driver;
using orvanel::testing::Rows;
using namespace orvanel::fuzz;

std::vector<double> weights(Reader& in, int count) {
  std::vector<double> out(count > 0 ? count : 0);
  for (double& x : out) x = in.weight();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const Driver& driver = orvanel::testing::kDrivers[in.byte() % 6];
  const bool forward = driver.forward(), annotated = driver.annotated();
  int T = in.small(-2, 40), K = in.small(-1, 9), M = annotated ? in.small(-1, 4) : 1;
  const int steps = T > 0 ? T : 0, states = K > 0 ? K : 0, classes = M > 0 ? M : 0;
  const int cells = steps * states, width = states * classes;

  std::vector<int> a(steps), r(steps);
  for (int& x : a) x = in.byte() % 23 == 0 ? in.small(-1, classes + 1) : 1 + in.byte() % (classes > 0 ? classes : 1);
  for (int& x : r) x = in.byte() % 5 == 0 ? static_cast<std::int8_t>(in.byte()) : 0;
  std::vector<double> E = weights(in, cells), init = weights(in, annotated ? states * classes : states),
                      A = weights(in, states * (annotated ? width : states)), F = weights(in, cells),
                      G = weights(in, cells), Tau = weights(in, cells);
  const auto before_E = E, before_init = init, before_A = A, before_F = F, before_G = G, before_Tau = Tau;

  driver.call({E.data(), init.data(), A.data(), F.data(), G.data(), Tau.data(), a.data(), r.data(), &T, &K, &M});

  bool valid = T >= 1 && K >= 0 && M >= 1;
  for (int t = forward ? 0 : 1; valid && annotated && t < T; ++t) valid = a[t] >= 1 && a[t] <= M;
  if (!same_bits(E, before_E) || !same_bits(init, before_init) || !same_bits(A, before_A))
    finding("an input array changed");
  if (!valid) {
    if (!same_bits(F, before_F) || !same_bits(G, before_G) || !same_bits(Tau, before_Tau))
      finding("a refused call wrote an output");
    return 0;
  }

  // The driver against its kernels, composed as the driver composes them.
  Rows e = Rows::from_host(before_E, T, K), i = Rows::from_host(before_init, K, annotated ? M : 1),
       x = Rows::from_host(before_A, K, annotated ? width : K), f = Rows::from_host(before_F, T, K),
       g = Rows::from_host(before_G, T, K), tau = Rows::from_host(before_Tau, T, K);
  driver.kernels({e.mat(), i.mat(), x.mat(), f.mat(), g.mat(), tau.mat(), init.data(), a.data(), r.data(), T, K});
  if (!same_results(F, f.to_host()) || !same_results(G, g.to_host()) || !same_results(Tau, tau.to_host()))
    finding("a driver differs from its kernels");

  // The summing kernels over a sub-range inside the states, at an in-range step.
  if (annotated && K > 0 && T >= 2) {
    const int end = 1 + in.byte() % K, start = in.byte() % end, col = in.byte() % end;
    const int t = in.byte() % (T - 1), u = 1 + in.byte() % (T - 1), j = in.byte() % K;
    volatile double sink = 0.0;
    sink = sink + sumFPiAnnot(x.mat(), f.mat(), a.data(), start, end, col, t);
    sink = sink + CalculSommeTauAnnot(x.mat(), tau.mat(), g.mat(), a.data(), start, end, j, u);
    sink = sink + sumFPiAnnot_restart0(i.mat(), x.mat(), f.mat(), a.data(), r.data(), start, end, col, t);
    sink = sink + CalculSommeTauAnnot_restart0(i.mat(), x.mat(), tau.mat(), g.mat(), a.data(), r.data(), start, end,
                                              j, u);
    sink = sink + NormaliseAnnot_restart0(i.mat(), x.mat(), e.mat(), f.mat(), a.data(), r.data(), K, u);
  }
  return 0;
}
