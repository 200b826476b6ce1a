// The families' per-step loops on 4-lane vectors (SVE at a vector length of 256 bits).
#include "ext/families/state_lanes_kernel.hpp"

namespace orvanel::ext::families {
extern const FamilyKernels sve256_families = family_table<4>();
}  // namespace orvanel::ext::families
