// The families' per-step loops on 2-lane vectors (the baseline: SSE2 on x86-64, NEON on aarch64).
#include "ext/families/state_lanes_kernel.hpp"

namespace orvanel::ext::families {
extern const FamilyKernels baseline_families = family_table<2>();
}  // namespace orvanel::ext::families
