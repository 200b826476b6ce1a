// The step kernels on 2-lane vectors (the baseline: SSE2 on x86-64, NEON on aarch64).
#include "fast/steps.hpp"

namespace orvanel::fast {
extern const Kernels baseline_kernels = Steps<2>::table();
}  // namespace orvanel::fast
