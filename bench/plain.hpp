// A plain loop of each pass, written for the comparison the way one would write it in C:
// row-major arrays (row t of a T x K matrix at t*K), the later state innermost so that
// the compiler vectorises it, the predicted weights once per step, the transposed matrix
// for the backward sum, the same order of every sum and no fused multiply-add. It writes
// no G, applies no 0/0 rule and changes no layout, so it does less than a driver.
// Compiled for AVX2: call it only on a CPU that has it.
#pragma once

#include <vector>

namespace orvanel::bench {

// The model in the plain loop's layout: weights of class m from i to j at
// A[(m*K + i)*K + j], and the same transposed at At[(m*K + j)*K + i]; Init[m*K + i].
struct PlainModel {
  int T, K, M;
  std::vector<double> E, Init, A, At;
  std::vector<int> a;  // classes 1..M
};

// F (T x K, row-major) from E; `p` holds K doubles of scratch.
void plain_forward(const PlainModel& m, double* F, double* p);
// Tau (T x K, row-major) from F; `g` holds K doubles of scratch.
void plain_backward(const PlainModel& m, const double* F, double* Tau, double* g);

}  // namespace orvanel::bench
