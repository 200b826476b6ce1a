// The one table per instruction set of the second library's kernel families.
#include "ext/kernels.hpp"

namespace orvanel::ext {

namespace {

// Holds references, not copies: each initialiser binds in the order KernelTables declares its
// members, so a new member needs an entry in every table here.
constexpr KernelTables kBaseline{baseline_lanes, baseline_paths, baseline_counts, families::baseline_families};
#if ORVANEL_X86_64
constexpr KernelTables kAvx2{avx2_lanes, avx2_paths, avx2_counts, families::avx2_families},
    kAvx512{avx512_lanes, avx512_paths, avx512_counts, families::avx512_families};
// Exactly one branch defines kFamily, so the lookup below compiles unchanged on each platform.
constexpr fast::Family<KernelTables> kFamily(kBaseline, kAvx2, kAvx512);
#elif ORVANEL_SVE
constexpr KernelTables kSve256{sve256_lanes, sve256_paths, sve256_counts, families::sve256_families},
    kSve512{sve512_lanes, sve512_paths, sve512_counts, families::sve512_families};
constexpr fast::Family<KernelTables> kFamily(kBaseline, kSve256, kSve512);
#else
// Names the baseline alone, so this build refers to no other instruction set's kernels.
constexpr fast::Family<KernelTables> kFamily(kBaseline);
#endif

}  // namespace

const KernelTables& kernel_tables(fast::Target target) { return kFamily[target]; }

// Reads the target on each call and keeps nothing here, going through the same lookup as the other
// kernels.
const families::FamilyKernels& families::family_kernels() { return kernel_tables(fast::tuning().target).families; }

}  // namespace orvanel::ext
