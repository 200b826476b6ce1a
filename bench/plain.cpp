/*
 * Filters a hidden Markov chain forward in time, then smooths it backward from the filtered rows.
 * plain_backward reads the F that plain_forward filled, so the forward pass must run first. The
 * backward pass keeps no predicted weights from the forward one: it sums them again into g at each
 * step.
 */
#include "plain.hpp"

namespace orvanel::bench {

void plain_forward(const PlainModel& m, double* F, double* p) {
  const int T = m.T, K = m.K;
  const double* E = m.E.data();
  const double* init = m.Init.data() + (m.a[0] - 1) * K;
  double s = 0.0;
  for (int i = 0; i < K; ++i) s += init[i] * E[i];
  for (int i = 0; i < K; ++i) F[i] = (init[i] * E[i]) / s;
  for (int t = 1; t < T; ++t) {
    // Classes count from 1: with K = 2, class 2 starts at (2 - 1) * 2 * 2 = 4.
    const double* A = m.A.data() + static_cast<long>(m.a[t] - 1) * K * K;
    const double* x = F + static_cast<long>(t - 1) * K;
    const double* e = E + static_cast<long>(t) * K;
    double* f = F + static_cast<long>(t) * K;
    for (int j = 0; j < K; ++j) p[j] = 0.0;
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j) p[j] += A[i * K + j] * x[i];
    double c = 0.0;
    for (int j = 0; j < K; ++j) {
      p[j] *= e[j];
      c += p[j];
    }
    for (int j = 0; j < K; ++j) f[j] = p[j] / c;
  }
}

void plain_backward(const PlainModel& m, const double* F, double* Tau, double* g) {
  const int T = m.T, K = m.K;
  // At the last step no later evidence exists, so smoothed equals filtered; this row seeds the
  // recursion.
  for (int j = 0; j < K; ++j) Tau[static_cast<long>(T - 1) * K + j] = F[static_cast<long>(T - 1) * K + j];
  for (int u = T - 1; u >= 1; --u) {
    const long block = static_cast<long>(m.a[u] - 1) * K * K;
    const double* A = m.A.data() + block;
    const double* At = m.At.data() + block;
    const double* x = F + static_cast<long>(u - 1) * K;
    const double* later = Tau + static_cast<long>(u) * K;
    double* tau = Tau + static_cast<long>(u - 1) * K;
    for (int j = 0; j < K; ++j) g[j] = 0.0;
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j) g[j] += A[i * K + j] * x[i];
    for (int j = 0; j < K; ++j) tau[j] = 0.0;
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j) tau[j] += (At[i * K + j] * later[i]) / g[i];
    // The factor x[j] does not depend on i, so it is applied once after the sum.
    for (int j = 0; j < K; ++j) tau[j] *= x[j];
  }
}

}  // namespace orvanel::bench
