// The group functions on 4-lane vectors (AVX2).
#include "ext/lanes.hpp"

namespace orvanel::ext {
extern const LaneKernels avx2_lanes = table<4>();
}  // namespace orvanel::ext
