// The cancel flag read between blocks of steps inside one long sequence. The flag rides
// on an element of an output that the call writes midway (zero until then), so the call
// raises it itself at a known step, with no second thread and no timing: it must stop
// within a few blocks of that step. With a flag that stays down, every bit is the
// flag-less call's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "batch.hpp"

namespace orvanel::testing {
namespace {

constexpr int kT = 200000, kMid = kT / 2;
// Steps past the flag's that a call may still write: the longest span between two reads
// of the flag (4096 steps), twice, for the block that writes the flag and the next.
constexpr int kSlack = 2 * 4096;

// The high half of element `at` of a little-endian double array, as a flag.
const volatile int* flag_on(const std::vector<double>& array, std::size_t at) {
  return reinterpret_cast<const volatile int*>(&array[at]) + 1;
}

TEST(Cancel, ALoneSequenceStopsWithinBlocksOfTheFlag) {
  struct Case {
    const char* what;
    Variant variant;
    int K, M;
    bool smoothed, on_tau;  // the flag on Tau (the backward raises it) or on F (the forward)
  };
  const Case cases[] = {
      {"filtered, rows of one vector", Variant::Homogeneous, 2, 1, false, false},
      {"filtered, rows in blocks", Variant::Annotated, 20, 3, false, false},
      {"smoothed, the forward raises it", Variant::Restarting, 3, 2, true, false},
      {"smoothed, the backward raises it, rows of one vector", Variant::Homogeneous, 4, 1, true, true},
      {"smoothed, the backward raises it, rows in blocks", Variant::Restarting, 11, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Batch batch(c.variant, c.K, c.M, {kT}, 91, false, c.smoothed ? 0 : 1);
    Outputs& out = batch.outputs[0];
    std::vector<double>& carrier = c.on_tau ? out.Tau : out.F;
    carrier[kMid] = 0.0;  // row kMid of state 0
    EXPECT_EQ(batch.run(1, nullptr, flag_on(carrier, kMid)), ORVANEL_ERR_CANCELLED);
    EXPECT_EQ(bits(batch.sequences[0].log_likelihood), bits(0.5));
    // The forward fills F upwards, the backward Tau downwards: what lies beyond the flag's
    // row by more than the slack is as it was.
    const int first = c.on_tau ? 0 : kMid + kSlack, last = c.on_tau ? kMid - kSlack : kT;
    for (int k = 0; k < c.K; ++k)
      for (int t = first; t < last; ++t)
        if (bits(carrier[t + static_cast<std::size_t>(k) * kT]) != bits(kFill))
          FAIL() << "row " << t << " of state " << k << " written";

    // A flag that stays down: the bits of the call without one.
    for (std::vector<double>* v : {&out.F, &out.G, &out.Tau}) std::fill(v->begin(), v->end(), kFill);
    const volatile int down = 0;
    EXPECT_EQ(batch.run(1, nullptr, &down), ORVANEL_OK);
    EXPECT_TRUE(matches_reference(batch, 0));
  }
}

// Posterior samples, drawn from the last step down: the flag on the sample's state at the
// middle step, which cannot be state 0 there (its filtered weight made zero).
TEST(Cancel, ALoneSequenceOfSamplesStopsWithinBlocksOfTheFlag) {
  Batch batch(Variant::Annotated, 3, 2, {kT}, 92);
  ASSERT_EQ(batch.run(), ORVANEL_OK);
  batch.outputs[0].F[kMid] = 0.0;
  const orvanel_model model = batch.model();
  std::vector<int32_t> drawn(kT, -7), again(kT, -7), alone(kT, -7);
  drawn[kMid] = 0;
  const orvanel_options raising{1, reinterpret_cast<const volatile int*>(&drawn[kMid]), 0, {}};
  int32_t* paths[] = {drawn.data()};
  EXPECT_EQ(orvanel_sample_paths(&model, batch.sequences.data(), 1, 1, 5, paths, &raising, nullptr),
            ORVANEL_ERR_CANCELLED);
  for (int t = 0; t < kMid - kSlack; ++t)
    if (drawn[t] != -7) FAIL() << "step " << t << " written";

  const volatile int down = 0;
  const orvanel_options idle{1, &down, 0, {}};
  paths[0] = again.data();
  ASSERT_EQ(orvanel_sample_paths(&model, batch.sequences.data(), 1, 1, 5, paths, &idle, nullptr), ORVANEL_OK);
  paths[0] = alone.data();
  ASSERT_EQ(orvanel_sample_paths(&model, batch.sequences.data(), 1, 1, 5, paths, nullptr, nullptr), ORVANEL_OK);
  EXPECT_EQ(again, alone);
}

// The counts write nothing the caller sees before they end: the flag is raised from
// another thread once the call has begun. A call that reads it only between sequences
// runs its one long sequence to the end and succeeds; this one is cancelled. (Should
// the flag rise before the call's first read, it is cancelled all the same.)
TEST(Cancel, ALoneSequenceOfCountsStopsWhenTheFlagRises) {
  Batch batch(Variant::Homogeneous, 32, 1, {kT}, 93);
  ASSERT_EQ(batch.run(), ORVANEL_OK);
  const orvanel_model model = batch.model();
  std::vector<double> transitions(32 * 32, kFill), initial(32, kFill), occupancy(32, kFill);
  orvanel_counts counts{transitions.data(), initial.data(), occupancy.data(), 0.5, {}};
  volatile int flag = 0;
  const orvanel_options options{1, &flag, 0, {}};
  std::atomic<bool> started{false};
  std::thread raiser([&] {
    while (!started.load()) std::this_thread::yield();
    __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
  });
  started.store(true);
  EXPECT_EQ(orvanel_expected_counts(&model, batch.sequences.data(), 1, &options, &counts, nullptr),
            ORVANEL_ERR_CANCELLED);
  raiser.join();
  EXPECT_EQ(bits(transitions), bits(std::vector<double>(32 * 32, kFill)));
  EXPECT_EQ(bits(counts.log_likelihood), bits(0.5));

  flag = 0;
  std::vector<double> with_flag(transitions.size()), without(transitions.size());
  counts.transitions = with_flag.data();
  ASSERT_EQ(orvanel_expected_counts(&model, batch.sequences.data(), 1, &options, &counts, nullptr), ORVANEL_OK);
  counts.transitions = without.data();
  ASSERT_EQ(orvanel_expected_counts(&model, batch.sequences.data(), 1, nullptr, &counts, nullptr), ORVANEL_OK);
  EXPECT_EQ(bits(with_flag), bits(without));
}

}  // namespace
}  // namespace orvanel::testing
