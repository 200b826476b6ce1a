// The one place that knows which CPU runs the library: it picks the widest kernel table
// that the processor and the operating system support.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>

#include "fast/kernels.hpp"

namespace orvanel::fast {

// The instruction sets of this architecture's kernel tables, and all of them in a list
// (the tests run each).
#if ORVANEL_X86_64
enum class Target { Baseline, Avx2, Avx512 };
inline constexpr Target kTargets[] = {Target::Baseline, Target::Avx2, Target::Avx512};
#elif ORVANEL_SVE
enum class Target { Baseline, Sve256, Sve512 };
inline constexpr Target kTargets[] = {Target::Baseline, Target::Sve256, Target::Sve512};
#else
enum class Target { Baseline };
inline constexpr Target kTargets[] = {Target::Baseline};
#endif

// One family of kernel tables, one table per instruction set listed in the order of
// kTargets, and the one selector of either library: the table of a target.
template <class Table>
class Family {
 public:
  template <class... Tables>
  constexpr explicit Family(const Tables&... tables) : tables_{&tables...} {
    static_assert(sizeof...(Tables) == std::size(kTargets), "one table per instruction set");
  }
  const Table& operator[](Target target) const { return *tables_[static_cast<std::size_t>(target)]; }

 private:
  const Table* tables_[std::size(kTargets)];
};

// kTargets lists the targets in the order of their values, which index a family.
constexpr bool targets_in_order() {
  for (std::size_t n = 0; n < std::size(kTargets); ++n)
    if (static_cast<std::size_t>(kTargets[n]) != n) return false;
  return true;
}
static_assert(targets_in_order());

// Whether the running CPU runs the code of `target`.
bool supported(Target target);

const Kernels& kernels(Target target);

// How the fast drivers run: the instruction set the chosen code needs (the second
// library picks its own tables by it), the kernel table and the number of steps per
// streamed block (0: chosen from K).
struct Tuning {
  Target target;
  const Kernels* kernels;
  int block_steps;
};

Tuning tuning();

// Replaces the choice made from the CPU (tests and benchmarks; the table must run on
// this CPU); an empty value restores it. Not for use while a driver call runs.
void override_tuning(std::optional<Tuning> forced);

}  // namespace orvanel::fast
