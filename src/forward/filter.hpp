// The normalised forward recursion, written once for every model variant (see
// model/chain.hpp), over the sums of model/sums.hpp:
//
//   F[t][k] = (P_t(k)*E[t][k]) / c_t,       c_t = sum_k (P_t(k)*E[t][k])
//
// every sum from +0.0 in ascending index order.
#pragma once

#include "model/sums.hpp"
#include "orvanel.h"

namespace orvanel::forward {

// c_t, reading rows t-1 of F and t of E.
template <class Chain>
double normaliser(const Chain& chain, Mat E, Mat F, int K, int t) {
  if (K <= 0) return 0.0;
  double sum = 0.0;
  for (int k = 0; k < K; ++k) sum += model::predicted(chain, F, 0, K, k, t - 1) * E[t][k];
  return sum;
}

template <class Chain>
void filter_steps(const Chain& chain, Mat E, Mat F, int K, int T) {
  if (T <= 1) return;
  for (int t = 1; t < T; ++t) {
    const double c = normaliser(chain, E, F, K, t);
    for (int k = 0; k < K; ++k) F[t][k] = (model::predicted(chain, F, 0, K, k, t - 1) * E[t][k]) / c;
  }
}

// The whole pass, as every forward driver runs it: row 0, then rows 1 .. T-1.
template <class Chain>
void filter(const Chain& chain, Mat E, Mat F, int K, int T) {
  model::filter_initial(chain, E, F, K);
  filter_steps(chain, E, F, K, T);
}

}  // namespace orvanel::forward
