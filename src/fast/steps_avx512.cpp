// The step kernels on 8-lane vectors (AVX-512F).
#include "fast/steps.hpp"

namespace orvanel::fast {
extern const Kernels avx512_kernels = Steps<8>::table();
}  // namespace orvanel::fast
