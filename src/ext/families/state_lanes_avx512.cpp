// The families' per-step loops on 8-lane vectors (AVX-512F).
#include "ext/families/state_lanes_kernel.hpp"

namespace orvanel::ext::families {
extern const FamilyKernels avx512_families = family_table<8>();
}  // namespace orvanel::ext::families
