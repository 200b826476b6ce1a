// The one table per instruction set of the second library's kernel families.
#include "ext/kernels.hpp"

namespace orvanel::ext {

namespace {

constexpr KernelTables kBaseline{baseline_lanes, baseline_paths};
#if ORVANEL_X86_64
constexpr KernelTables kAvx2{avx2_lanes, avx2_paths}, kAvx512{avx512_lanes, avx512_paths};
constexpr fast::Family<KernelTables> kFamily(kBaseline, kAvx2, kAvx512);
#elif ORVANEL_SVE
constexpr KernelTables kSve256{sve256_lanes, sve256_paths}, kSve512{sve512_lanes, sve512_paths};
constexpr fast::Family<KernelTables> kFamily(kBaseline, kSve256, kSve512);
#else
constexpr fast::Family<KernelTables> kFamily(kBaseline);
#endif

}  // namespace

const KernelTables& kernel_tables(fast::Target target) { return kFamily[target]; }

}  // namespace orvanel::ext
