// The expected counts' kernel on 2-lane vectors (the baseline: SSE2 on x86-64, NEON on aarch64).
#include "ext/counts_kernel.hpp"

namespace orvanel::ext {
extern const CountKernels baseline_counts = count_table<2>();
}  // namespace orvanel::ext
