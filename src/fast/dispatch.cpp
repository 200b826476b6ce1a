/*
 * Detects the CPU's widest instruction set once and pairs it with its kernel table. tuning() hands
 * drivers that pair unless override_tuning() has stored another in the three atomics. A null table
 * pointer there means that no table is forced.
 */
#include "fast/dispatch.hpp"

#include <atomic>

namespace orvanel::fast {
namespace {

// __builtin_cpu_supports also checks that the operating system saves the wide registers.
Target best_target() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Target::Avx512;
  if (__builtin_cpu_supports("avx2")) return Target::Avx2;
  return Target::Baseline;
}

Target best() {
  static const Target detected = best_target();
  return detected;
}

std::atomic<const Kernels*> forced_kernels{nullptr};
std::atomic<Target> forced_target{Target::Baseline};
std::atomic<int> forced_block_steps{0};

}  // namespace

// Relies on Target being declared from narrowest to widest: with Avx2 (1) detected, Baseline (0)
// passes and Avx512 (2) does not.
bool supported(Target target) { return static_cast<int>(target) <= static_cast<int>(best()); }

const Kernels& kernels(Target target) {
  switch (target) {
    case Target::Avx512: return avx512_kernels;
    case Target::Avx2: return avx2_kernels;
    case Target::Baseline: break;
  }
  return baseline_kernels;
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
