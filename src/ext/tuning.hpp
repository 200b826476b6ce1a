// The second library's tuning: every constant that measurements chose, in one line each,
// with the bench/NOTES.md section that holds the figures, and the choices made from them.
// None of them changes a result bit: a sequence's results depend on it alone, whatever
// group, block, thread or way it takes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ext/batch.hpp"
#include "ext/weights.hpp"

namespace orvanel::ext {

// Through the drivers past this K, one sequence at a time: their log-likelihood costs a
// sum and a logarithm a step that the lanes have for nothing ("Many sequences through
// the drivers").
inline constexpr int kDriversPastSharedK = 12;  // the lanes share each step's weights
inline constexpr int kDriversPastOwnK = 6;      // each lane gathers weights of its own

// A group of one vector of `width` lanes costs about as many sequences through the
// drivers as this times the width: each lane a sequence, but the drivers' lanes run
// across its states ("Few long sequences through the drivers").
inline constexpr double kDriverSequencesPerLane = 0.5;

// Two vectors a group, one past this K where each lane gathers weights of its own, whose
// runs then outgrow the first-level cache ("The second library's groups and threads").
inline constexpr int kOneVectorPastK = 16;

// Doubles in a block's three buffers (192 KiB), its twin's as many: within reach of the
// second-level cache ("Where the constants come from").
inline constexpr std::int64_t kBlockCells = 8192;
inline constexpr int kFewestBlockSteps = 4, kMostBlockSteps = 256;

// On every core, a thread per this many steps times (K + 2)^2, about 100 us of work:
// four times a thread's start ("Where the constants come from").
inline constexpr double kWorkPerThread = 131072.0;

// Thread stacks small enough that glibc's cache of finished threads' stacks (40 MiB)
// serves a call's threads ("The second library's groups and threads").
inline constexpr std::size_t kStackBytes = std::size_t{1} << 20;

// Between two reads of the cancel flag, about a millisecond of multiply-adds, at most
// this many steps: the counts and the samples, and a lone sequence's normalisers.
inline constexpr std::int64_t kWorkBetweenReads = std::int64_t{1} << 20;
inline constexpr std::int64_t kMostStepsBetweenReads = 1024;

// The expected counts copy this many steps' rows of Tau, F and G from their columns at a
// time, each column read along its steps ("One EM iteration").
inline constexpr int kCountTile = 64;

// The families' statistics take this many steps' posteriors from their columns at a time
// into rows of states, their running sums in registers through the tile ("The families'
// per-step loops").
inline constexpr std::int64_t kFamilyTile = 64;

// Compile-time widths of the kernels' loops ("Where the constants come from"):
inline constexpr int kUnrolledStates = 8;   // lanes: K up to this known at compile time, its loops unrolled
inline constexpr int kStateChunk = 4;       // Viterbi across states: vectors in flight, a chain of comparisons each
inline constexpr int kPredictedRun = 8;     // a lone sequence: later states summed at once in registers
inline constexpr int kNormaliserTile = 32;  // a lone sequence: steps whose normalisers are summed state by state
inline constexpr int kRatioStates = 16;     // E-step counts: K up to this known at compile time, sums in registers

// ---------------------------------------------------------------- the choices

// Whether a call's sequences, each with T within an int, are faster
// through the drivers one at a time than across the lanes.
inline bool drivers_faster(const Model& m) {
  return m.K > (shares_weights(m) ? kDriversPastSharedK : kDriversPastOwnK);
}

// Whether `count` sequences through the drivers on `driver_threads` finish no later than
// in the lanes' groups of `width` on `lane_threads`, by each way's busiest thread counted
// in driver sequences ("Few long sequences through the drivers").
inline bool drivers_sooner(std::int64_t count, int width, int lane_threads, int driver_threads) {
  const std::int64_t groups = (count + width - 1) / width;
  const double lanes = static_cast<double>((groups + lane_threads - 1) / lane_threads) * kDriverSequencesPerLane * width;
  return static_cast<double>((count + driver_threads - 1) / driver_threads) <= lanes;
}

// Vectors per group of sequences, and the index of a kernel table's group function of
// that many vectors.
inline int group_vectors(const Model& m) { return m.K > kOneVectorPastK && !shares_weights(m) ? 1 : 2; }
inline int group_index(int vectors) { return vectors == 4 ? 2 : vectors == 2 ? 1 : 0; }

// Steps per block of a group's workspace (`forced` > 0: that many).
inline int block_steps(int K, int lanes, int forced) {
  if (forced > 0) return forced;
  const std::int64_t steps = kBlockCells / (std::int64_t{K} * lanes);
  return steps < kFewestBlockSteps ? kFewestBlockSteps
         : steps > kMostBlockSteps ? kMostBlockSteps
                                   : static_cast<int>(steps);
}

// Steps between two reads of the cancel flag where a step costs `work` multiply-adds.
inline std::int64_t steps_between_reads(std::int64_t work) {
  const std::int64_t steps = kWorkBetweenReads / (work > 0 ? work : 1);
  return steps < 1 ? 1 : steps > kMostStepsBetweenReads ? kMostStepsBetweenReads : steps;
}

}  // namespace orvanel::ext
