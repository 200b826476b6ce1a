#include "fast/dispatch.hpp"

#include <atomic>

#if ORVANEL_SVE
#include <sys/auxv.h>
#include <sys/prctl.h>
#endif

namespace orvanel::fast {
namespace {

#if ORVANEL_X86_64
// __builtin_cpu_supports also checks that the operating system saves the wide registers.
Target best_target() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Target::Avx512;
  if (__builtin_cpu_supports("avx2")) return Target::Avx2;
  return Target::Baseline;
}
// Each instruction set holds the narrower ones.
bool runs(Target target, Target best) { return static_cast<int>(target) <= static_cast<int>(best); }
#elif ORVANEL_SVE
// SVE code compiled for one vector length is right at that length only: the length the
// kernel gives this thread (and the threads it starts), in bytes. At 128 bits SVE's
// vectors are NEON's, and the baseline runs.
Target best_target() {
  if ((getauxval(AT_HWCAP) & HWCAP_SVE) == 0) return Target::Baseline;
  const int length = prctl(PR_SVE_GET_VL);
  if (length < 0) return Target::Baseline;
  switch (length & PR_SVE_VL_LEN_MASK) {
    case 32: return Target::Sve256;
    case 64: return Target::Sve512;
  }
  return Target::Baseline;
}
bool runs(Target target, Target best) { return target == Target::Baseline || target == best; }
#else
// One table: nothing to choose.
Target best_target() { return Target::Baseline; }
bool runs(Target target, Target) { return target == Target::Baseline; }
#endif

Target best() {
  static const Target detected = best_target();
  return detected;
}

std::atomic<const Kernels*> forced_kernels{nullptr};
std::atomic<Target> forced_target{Target::Baseline};
std::atomic<int> forced_block_steps{0};

}  // namespace

bool supported(Target target) { return runs(target, best()); }

const Kernels& kernels(Target target) {
#if ORVANEL_X86_64
  static constexpr Family<Kernels> family(baseline_kernels, avx2_kernels, avx512_kernels);
#elif ORVANEL_SVE
  static constexpr Family<Kernels> family(baseline_kernels, sve256_kernels, sve512_kernels);
#else
  static constexpr Family<Kernels> family(baseline_kernels);
#endif
  return family[target];
}

Tuning tuning() {
  const Kernels* forced = forced_kernels.load(std::memory_order_relaxed);
  const int block_steps = forced_block_steps.load(std::memory_order_relaxed);
  // Without a forced table the forced target is ignored, but a forced step count still applies.
  if (forced == nullptr) return {best(), &kernels(best()), block_steps};
  return {forced_target.load(std::memory_order_relaxed), forced, block_steps};
}

void override_tuning(std::optional<Tuning> forced) {
  forced_target.store(forced ? forced->target : Target::Baseline, std::memory_order_relaxed);
  forced_kernels.store(forced ? forced->kernels : nullptr, std::memory_order_relaxed);
  forced_block_steps.store(forced ? forced->block_steps : 0, std::memory_order_relaxed);
}

}  // namespace orvanel::fast
