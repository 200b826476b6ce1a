// The group functions on 2-lane vectors (the baseline: SSE2 on x86-64, NEON on aarch64).
#include "ext/lanes.hpp"

namespace orvanel::ext {
extern const LaneKernels baseline_lanes = table<2>();
}  // namespace orvanel::ext
