// The sums and terms that every path computes alike: the forward recursion (forward/),
// the backward recursion (backward/) and the lanes of the fast path (fast/). These are
// the definitions, operation for operation, each sum from +0.0 in ascending index order:
//
//   F[0][i]  = (w0(i)*E[0][i]) / s,     s = sum_i (w0(i)*E[0][i])
//   P_t(j)   = sum_i (w_{t-1}(i, j)*F[t-1][i])   (G[t][j] in the backward pass)
//
// and, for one term of a backward sum and one smoothed weight:
//
//   term     = numerator / weight,  +0.0 for 0/0: a state that cannot be reached
//   Tau      = sum*F,  +0.0 where F is a zero and the sum infinite: a state the filter
//              ruled out stays ruled out (an infinity times zero would be NaN)
//
// The two rules take a double or a vector of lanes (the fast path's GCC vectors).
// Internal linkage: each instruction set's translation unit compiles its own copy, and
// a copy compiled for one must never stand in for another.
#pragma once

#include "orvanel.h"

namespace orvanel::model {
namespace {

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

// X is a double or a vector of doubles; `weight` is the predicted weight of the term's
// state, the same for every lane.
template <class X>
X backward_term(X numerator, double weight) {
  X term = numerator / weight;
  if (weight == 0.0) term = numerator == 0.0 ? X{} : term;
  return term;
}

template <class X>
X smoothed(X sum, X filtered) {
  constexpr double kInfinity = __builtin_inf();
  return (filtered == 0.0) & ((sum == kInfinity) | (sum == -kInfinity)) ? X{} : sum * filtered;
}

}  // namespace
}  // namespace orvanel::model
