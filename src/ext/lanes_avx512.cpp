// The group functions on 8-lane vectors (AVX-512).
#include "ext/lanes.hpp"

namespace orvanel::ext {
extern const LaneKernels avx512_lanes = table<8>();
}  // namespace orvanel::ext
