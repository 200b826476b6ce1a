/*
 * Tests AVX-512F before AVX2, because a CPU with both must get the wider probe.
 */
#include "probe.hpp"

namespace orvanel::bench {

Limits probe_limits() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return probe_avx512();
  if (__builtin_cpu_supports("avx2")) return probe_avx2();
  return probe_baseline();
}

}  // namespace orvanel::bench
