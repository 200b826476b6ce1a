// The backward recursion, written once for every model variant (see model/chain.hpp),
// over the sums and rules of model/sums.hpp:
//
//   G[t+1][j]   = sum_i (w_t(i, j)*F[t][i])                      for t = 0 .. T-2
//   G[0][j]     = +0.0
//   Tau[T-1]    = F[T-1]
//   Tau[u-1][j] = (sum_i ((w_{u-1}(j, i)*Tau[u][i]) / G[u][i]))*F[u-1][j]
//
// every sum from +0.0 in ascending index order. A state i that cannot be reached at
// step u has G[u][i] = 0 and Tau[u][i] = 0: its 0/0 term contributes +0.0, so that the
// smoothed rows of chains with structural zeros stay well defined. A state j that the
// filter ruled out at step u-1 (F[u-1][j] = 0) stays ruled out: where its backward sum
// overflowed to an infinity (a predicted weight at the bottom of the double range),
// Tau[u-1][j] is +0.0 rather than the NaN of infinity times zero.
#pragma once

#include "exchange/exchange.hpp"
#include "model/sums.hpp"
#include "orvanel.h"

namespace orvanel::backward {

inline void smooth_last(Mat F, int T, int K, Mat Tau) {
  if (K <= 0) return;
  for (int k = 0; k < K; ++k) exchange::copy_bits(&Tau[T - 1][k], &F[T - 1][k]);
}

template <class Chain>
void predict(const Chain& chain, Mat F, int K, int T, Mat G) {
  for (int t = 0; t + 1 < T; ++t)
    for (int j = 0; j < K; ++j) {
      G[t + 1][j] = model::predicted(chain, F, 0, K, j, t);
      G[0][j] = 0.0;
    }
}

// The backward sum of state j at step u, over the transition u-1 -> u.
template <class Chain>
double backward_sum(const Chain& chain, Mat Tau, Mat G, int start, int end, int j, int u) {
  if (start >= end) return 0.0;
  const auto w = chain.at(u - 1, end);
  double sum = 0.0;
  for (int i = start; i < end; ++i) sum += model::backward_term(w(j, i) * Tau[u][i], G[u][i]);
  return sum;
}

template <class Chain>
void smooth(const Chain& chain, Mat F, int K, int T, Mat G, Mat Tau) {
  predict(chain, F, K, T, G);
  if (T <= 1) return;
  for (int u = T - 1; u >= 1; --u)
    for (int j = 0; j < K; ++j) Tau[u - 1][j] = model::smoothed(backward_sum(chain, Tau, G, 0, K, j, u), F[u - 1][j]);
}

// The whole pass, as every backward driver runs it: the last row, then G and the rest.
template <class Chain>
void smooth_all(const Chain& chain, Mat F, int K, int T, Mat G, Mat Tau) {
  smooth_last(F, T, K, Tau);
  smooth(chain, F, K, T, G, Tau);
}

}  // namespace orvanel::backward
