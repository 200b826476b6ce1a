// The normalised forward recursion, written once for every model variant (see
// model/chain.hpp). These are the definitions, operation for operation:
//
//   F[0][i] = (w0(i)*E[0][i]) / s,          s   = sum_i (w0(i)*E[0][i])
//   F[t][k] = (P_t(k)*E[t][k]) / c_t,       c_t = sum_k (P_t(k)*E[t][k])
//   P_t(k)  = sum_i (w_{t-1}(i, k)*F[t-1][i])
//
// every sum from +0.0 in ascending index order.
#pragma once

#include "orvanel.h"

namespace orvanel::forward {

// sum over i in [start, end) of w(i, col)*F[row][i], `row` being the transition's source.
template <class Chain>
double predicted(const Chain& chain, Mat F, int start, int end, int col, int row) {
  if (start >= end) return 0.0;
  const auto w = chain.at(row, end);
  double sum = 0.0;
  for (int i = start; i < end; ++i) sum += w(i, col) * F[row][i];
  return sum;
}

template <class Chain>
double initial_normaliser(const Chain& chain, Mat E, int K) {
  if (K <= 0) return 0.0;
  const auto w0 = chain.initial();
  double sum = 0.0;
  for (int i = 0; i < K; ++i) sum += w0(i) * E[0][i];
  return sum;
}

template <class Chain>
void filter_initial(const Chain& chain, Mat E, Mat F, int K) {
  if (K <= 0) return;
  const double s = initial_normaliser(chain, E, K);
  const auto w0 = chain.initial();
  for (int i = 0; i < K; ++i) F[0][i] = (w0(i) * E[0][i]) / s;
}

// c_t, reading rows t-1 of F and t of E.
template <class Chain>
double normaliser(const Chain& chain, Mat E, Mat F, int K, int t) {
  if (K <= 0) return 0.0;
  double sum = 0.0;
  for (int k = 0; k < K; ++k) sum += predicted(chain, F, 0, K, k, t - 1) * E[t][k];
  return sum;
}

template <class Chain>
void filter_steps(const Chain& chain, Mat E, Mat F, int K, int T) {
  if (T <= 1) return;
  for (int t = 1; t < T; ++t) {
    const double c = normaliser(chain, E, F, K, t);
    for (int k = 0; k < K; ++k) F[t][k] = (predicted(chain, F, 0, K, k, t - 1) * E[t][k]) / c;
  }
}

// The whole pass, as every forward driver runs it: row 0, then rows 1 .. T-1.
template <class Chain>
void filter(const Chain& chain, Mat E, Mat F, int K, int T) {
  filter_initial(chain, E, F, K);
  filter_steps(chain, E, F, K, T);
}

}  // namespace orvanel::forward
