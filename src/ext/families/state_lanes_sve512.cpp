// The families' per-step loops on 8-lane vectors (SVE at a vector length of 512 bits).
#include "ext/families/state_lanes_kernel.hpp"

namespace orvanel::ext::families {
extern const FamilyKernels sve512_families = family_table<8>();
}  // namespace orvanel::ext::families
