// A small probe of one core's arithmetic limits, measured with the widest vectors the
// CPU runs: the figures the benchmark sets beside its own.
#pragma once

namespace orvanel::bench {

struct Limits {
  const char* vectors;         // the instruction set measured
  double ghz;                  // core clock, from a chain of dependent integer adds
  double muladd_lanes_per_ns;  // separate multiply then add, independent chains
  double div_lanes_per_ns;     // independent divisions
  // Multiply + add with one operand swept from a buffer of kSweepKiB[s] KiB: from the L1
  // (16, 32), just past it (36), the L2 (128, 512 its whole size) and beyond it (2048).
  static constexpr int kSweeps = 6;
  static constexpr int kSweepKiB[kSweeps] = {16, 32, 36, 128, 512, 2048};
  double muladd_from[kSweeps];
  double add_ns, mul_ns, div_ns;  // latencies of one dependent scalar operation
};

Limits probe_limits();

// One body per instruction set (probe_body.hpp), chosen from the CPU.
Limits probe_baseline();
Limits probe_avx2();
Limits probe_avx512();

}  // namespace orvanel::bench
