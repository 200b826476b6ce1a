// The group functions on 2-lane vectors (SSE2, the x86-64 baseline).
#include "ext/lanes.hpp"

namespace orvanel::ext {
extern const LaneKernels baseline_lanes = table<2>();
}  // namespace orvanel::ext
