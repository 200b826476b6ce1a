// The families' per-step loops on 4-lane vectors (AVX2).
#include "ext/families/state_lanes_kernel.hpp"

namespace orvanel::ext::families {
extern const FamilyKernels avx2_families = family_table<4>();
}  // namespace orvanel::ext::families
