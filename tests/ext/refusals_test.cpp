// Refused calls: one fault at a time in an otherwise valid call, which then returns the
// fault's code, names its sequence (and step), and writes nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "batch.hpp"
#include "suites.hpp"

namespace orvanel::testing {
namespace {

struct Fault {
  const char* what;
  std::function<void(Call&)> spoil;
  int32_t code;
  std::int64_t sequence, step;
};

const Fault kFaults[] = {
    {"null model", [](Call& c) { c.model_pointer = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"unknown variant", [](Call& c) { c.model.variant = 3; }, ORVANEL_ERR_ARGUMENT, -1, -1},
    {"negative threads", [](Call& c) { c.options.threads = -1; }, ORVANEL_ERR_ARGUMENT, -1, -1},
    {"unknown flag", [](Call& c) { c.options.flags = 4; }, ORVANEL_ERR_ARGUMENT, -1, -1},
    {"K < 0", [](Call& c) { c.model.states = -1; }, ORVANEL_ERR_SIZE, -1, -1},
    {"M < 1", [](Call& c) { c.model.classes = 0; }, ORVANEL_ERR_SIZE, -1, -1},
    {"K*M beyond 32 bits", [](Call& c) { c.model.classes = INT32_MAX; }, ORVANEL_ERR_SIZE, -1, -1},
    {"null initial", [](Call& c) { c.model.initial = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"null transition", [](Call& c) { c.model.transition = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"negative count", [](Call& c) { c.count = -1; }, ORVANEL_ERR_SIZE, -1, -1},
    {"null sequences", [](Call& c) { c.sequences = nullptr; }, ORVANEL_ERR_NULL, -1, -1},
    {"T = 0", [](Call& c) { c.sequences[2].steps = 0; }, ORVANEL_ERR_SIZE, 2, -1},
    {"T beyond the address space", [](Call& c) { c.sequences[3].steps = INT64_MAX; }, ORVANEL_ERR_SIZE, 3, -1},
    {"null likelihoods", [](Call& c) { c.sequences[1].likelihoods = nullptr; }, ORVANEL_ERR_NULL, 1, -1},
    {"null filtered", [](Call& c) { c.sequences[4].filtered = nullptr; }, ORVANEL_ERR_NULL, 4, -1},
    {"predicted without smoothed", [](Call& c) { c.sequences[5].smoothed = nullptr; }, ORVANEL_ERR_NULL, 5, -1},
    {"null classes", [](Call& c) { c.sequences[3].classes = nullptr; }, ORVANEL_ERR_NULL, 3, -1},
    {"null restarts", [](Call& c) { c.sequences[1].restarts = nullptr; }, ORVANEL_ERR_NULL, 1, -1},
    {"class above M", [](Call& c) { const_cast<int32_t*>(c.sequences[4].classes)[6] = 3; }, ORVANEL_ERR_CLASS, 4, 6},
    {"class 0 at step 0", [](Call& c) { const_cast<int32_t*>(c.sequences[2].classes)[0] = 0; }, ORVANEL_ERR_CLASS, 2,
     0},
    {"smoothed over filtered", [](Call& c) { c.sequences[3].smoothed = c.sequences[3].filtered; }, ORVANEL_ERR_OVERLAP,
     3, -1},
    {"filtered over likelihoods",
     [](Call& c) { c.sequences[0].filtered = const_cast<double*>(c.sequences[0].likelihoods) + 1; },
     ORVANEL_ERR_OVERLAP, 0, -1},
    {"predicted over the transitions",
     [](Call& c) { c.sequences[5].predicted = const_cast<double*>(c.model.transition); }, ORVANEL_ERR_OVERLAP, 5, -1},
    {"T*K*8 past a pointer's reach (K = 1, T = 2^61 - 1)",
     [](Call& c) {
       c.model.states = 1;
       c.sequences[3].steps = (std::int64_t{1} << 61) - 1;
     },
     ORVANEL_ERR_SIZE, 3, -1},
    {"filtered past the end of the address space",
     [](Call& c) { c.sequences[1].filtered = reinterpret_cast<double*>(UINTPTR_MAX - 63); }, ORVANEL_ERR_SIZE, 1, -1},
    {"filtered over the sequence structs",
     [](Call& c) { c.sequences[0].filtered = reinterpret_cast<double*>(c.sequences); }, ORVANEL_ERR_OVERLAP, 0, -1},
    {"smoothed over the model struct", [](Call& c) { c.sequences[2].smoothed = reinterpret_cast<double*>(&c.model); },
     ORVANEL_ERR_OVERLAP, 2, -1},
    {"predicted over the options", [](Call& c) { c.sequences[4].predicted = reinterpret_cast<double*>(&c.options); },
     ORVANEL_ERR_OVERLAP, 4, -1},
    {"filtered over another sequence's likelihoods",
     [](Call& c) { c.sequences[1].filtered = const_cast<double*>(c.sequences[0].likelihoods); }, ORVANEL_ERR_OVERLAP, 1,
     -1},
    {"smoothed over another sequence's classes",
     [](Call& c) { c.sequences[2].smoothed = reinterpret_cast<double*>(const_cast<int32_t*>(c.sequences[4].classes)); },
     ORVANEL_ERR_OVERLAP, 4, -1},
    {"outputs of two sequences shared", [](Call& c) { c.sequences[5].predicted = c.sequences[1].smoothed; },
     ORVANEL_ERR_OVERLAP, 5, -1},
    {"the error over the sequence structs: left unwritten",
     [](Call& c) { c.error_pointer = reinterpret_cast<orvanel_error*>(c.sequences + 1); }, ORVANEL_ERR_OVERLAP, 99, 99},
    {"two faulty sequences: the first is named",
     [](Call& c) {
       c.sequences[4].filtered = nullptr;
       const_cast<int32_t*>(c.sequences[1].classes)[2] = -7;
     },
     ORVANEL_ERR_CLASS, 1, 2},
};

TEST(Refusals, EveryFaultIsNamedAndNothingIsWritten) {
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.what);
    Batch batch(Variant::Restarting, 3, 2, {5, 9, 4, 12, 7, 3}, 81);
    const Snapshot before(batch);
    const std::vector<double> init = batch.init, A = batch.A;
    Call call(batch);
    fault.spoil(call);
    const std::vector<orvanel_sequence> structs = batch.sequences;
    EXPECT_EQ(orvanel_smooth_many(call.model_pointer, call.sequences, call.count, &call.options, call.error_pointer),
              fault.code);
    EXPECT_EQ(call.error.sequence, fault.sequence);
    EXPECT_EQ(call.error.step, fault.step);
    EXPECT_EQ(std::memcmp(structs.data(), batch.sequences.data(), structs.size() * sizeof(orvanel_sequence)), 0);
    expect_untouched(batch, before);
    EXPECT_EQ(bits(batch.init), bits(init));
    EXPECT_EQ(bits(batch.A), bits(A));
  }
}

// What a variant does not read may be anything: classes and restarts of the homogeneous
// chain, restarts of a one-step sequence, every array of a chain without states.
TEST(Refusals, ArraysAVariantDoesNotReadMayBeNull) {
  Batch homogeneous(Variant::Homogeneous, 3, 1, {6, 2}, 82);
  for (orvanel_sequence& s : homogeneous.sequences) s.classes = s.restarts = nullptr;
  EXPECT_EQ(homogeneous.run(), ORVANEL_OK);
  EXPECT_TRUE(matches_reference(homogeneous, 0));

  Batch one_step(Variant::Restarting, 3, 2, {1, 1}, 83);
  one_step.sequences[1].restarts = nullptr;
  EXPECT_EQ(one_step.run(), ORVANEL_OK);
  EXPECT_TRUE(matches_reference(one_step, 1));
}

}  // namespace
}  // namespace orvanel::testing
