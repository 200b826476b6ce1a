// What the engine's test files share beyond the batch: a suite run once on every kernel
// table, and the arguments of one call over a batch, for the tables of faults that spoil
// one of them at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "batch.hpp"

namespace orvanel::testing {

// Each test of a suite once per kernel table, skipped on the tables this CPU does not run:
// INSTANTIATE_TEST_SUITE_P(Targets, Suite, ::testing::ValuesIn(kTargets), target_name).
class EveryTarget : public ::testing::TestWithParam<fast::Target> {
 protected:
  void SetUp() override {
    if (!fast::supported(GetParam())) GTEST_SKIP() << name(GetParam()) << " is not supported by this CPU";
  }
};

using fast::kTargets;

inline std::string target_name(const ::testing::TestParamInfo<fast::Target>& info) { return name(info.param); }

// The shapes that cut a pool's groups every way (full ones, then single vectors for the
// last round): ragged and equal lengths, fewer sequences than the threads have vectors,
// and K past 16 with weights shared by the lanes (M = 1) and of their own; and the thread
// counts to compare with one thread.
struct PoolCase {
  int K, M;
  std::vector<int> lengths;
};
inline std::vector<PoolCase> pool_cases(Random& random) {
  std::vector<PoolCase> cases;
  cases.push_back({5, 3, ragged_lengths(random, 150)});
  cases.push_back({2, 1, std::vector<int>(100, 30)});
  cases.push_back({3, 2, ragged_lengths(random, 9)});
  cases.push_back({20, 1, ragged_lengths(random, 25)});
  cases.push_back({20, 2, ragged_lengths(random, 25)});
  return cases;
}
inline constexpr std::int64_t kPoolThreads[] = {2, 3, 8, 40, 0};

// A valid call over every sequence of the batch, on two threads; `model_pointer` points at
// `model` and `error_pointer` at `error` (which starts as {99, 99}), so a fault can spoil
// either.
struct Call {
  explicit Call(Batch& b)
      : model(b.model()),
        model_pointer(&model),
        sequences(b.sequences.data()),
        count(static_cast<std::int64_t>(b.sequences.size())),
        options{2, nullptr, 0, {}} {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  orvanel_model model;
  const orvanel_model* model_pointer;
  orvanel_sequence* sequences;
  std::int64_t count;
  orvanel_options options;
  orvanel_location error{99, 99};
  orvanel_location* error_pointer = &error;
};

}  // namespace orvanel::testing
