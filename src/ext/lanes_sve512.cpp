// The group functions on 8-lane vectors (SVE at a vector length of 512 bits).
#include "ext/lanes.hpp"

namespace orvanel::ext {
extern const LaneKernels sve512_lanes = table<8>();
}  // namespace orvanel::ext
