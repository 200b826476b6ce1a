// What the engine's test files share beyond the batch: a suite run once on every kernel
// table, and the arguments of one call over a batch, for the tables of faults that spoil
// one of them at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

inline constexpr fast::Target kTargets[] = {fast::Target::Baseline, fast::Target::Avx2, fast::Target::Avx512};

inline std::string target_name(const ::testing::TestParamInfo<fast::Target>& info) { return name(info.param); }

// A valid call over every sequence of the batch, on two threads; `model_pointer` points at
// `model`, so a fault can spoil either.
struct Call {
  explicit Call(Batch& b)
      : model(b.model()),
        model_pointer(&model),
        sequences(b.sequences.data()),
        count(static_cast<std::int64_t>(b.sequences.size())),
        options{2, nullptr, 0} {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  orvanel_model model;
  const orvanel_model* model_pointer;
  orvanel_sequence* sequences;
  std::int64_t count;
  orvanel_options options;
};

}  // namespace orvanel::testing
