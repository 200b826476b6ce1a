// The step kernels on 4-lane vectors (AVX2).
#include "fast/steps.hpp"

namespace orvanel::fast {
extern const Kernels avx2_kernels = Steps<4>::table();
}  // namespace orvanel::fast
