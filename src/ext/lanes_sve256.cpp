// The group functions on 4-lane vectors (SVE at a vector length of 256 bits).
#include "ext/lanes.hpp"

namespace orvanel::ext {
extern const LaneKernels sve256_lanes = table<4>();
}  // namespace orvanel::ext
