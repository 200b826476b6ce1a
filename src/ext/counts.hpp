// The expected counts' kernel, one table per instruction set (counts_kernel_*.cpp).
#pragma once

#include "fast/architecture.hpp"

namespace orvanel::ext {

// Adds xi_t(i, j) to sums[i*P + j] for i < K and j < P (a multiple of the vector width),
// the lanes across j: w holds w_t(i, j) at w[i*P + j], tau and g rows t+1 of Tau and G,
// f row t of F.
using CountStep = void (*)(const double* w, const double* tau, const double* g, const double* f, double* sums, int K,
                           int P);

struct CountKernels {
  int width;
  CountStep step;
};

// One table per kernel table of the first library (fast/kernels.hpp).
extern const CountKernels baseline_counts;
#if ORVANEL_X86_64
extern const CountKernels avx2_counts;
extern const CountKernels avx512_counts;
#elif ORVANEL_SVE
extern const CountKernels sve256_counts;
extern const CountKernels sve512_counts;
#endif

}  // namespace orvanel::ext
