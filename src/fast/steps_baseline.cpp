// The step kernels on 2-lane vectors (SSE2, the x86-64 baseline).
#include "fast/steps.hpp"

namespace orvanel::fast {
extern const Kernels baseline_kernels = Steps<2>::table();
}  // namespace orvanel::fast
