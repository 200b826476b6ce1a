// Calls that the drivers refuse: each returns at once and every host array, inputs and
// outputs, keeps the bytes it had.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "orvanel.h"
#include "driver_calls.hpp"

namespace orvanel::testing {
namespace {

struct Refusal {
  const char* rule;
  std::function<bool(Driver)> applies;
  std::function<void(DriverCall&)> spoil;
};

const auto every = [](Driver) { return true; };

const Refusal kRefusals[] = {
    {"null nTimes", every, [](DriverCall& x) { x.nTimes = nullptr; }},
    {"null nStates", every, [](DriverCall& x) { x.nStates = nullptr; }},
    {"null nClasses", annotated, [](DriverCall& x) { x.nClasses = nullptr; }},
    {"T = 0", every, [](DriverCall& x) { x.T = 0; }},
    {"T < 0", every, [](DriverCall& x) { x.T = -4; }},
    {"K < 0", every, [](DriverCall& x) { x.K = -1; }},
    {"M = 0", annotated, [](DriverCall& x) { x.M = 0; }},
    {"M < 0", annotated, [](DriverCall& x) { x.M = -2; }},
    {"K*M beyond 32 bits", annotated, [](DriverCall& x) { x.K = 1 << 16, x.M = 1 << 15; }},
    {"K*K doubles beyond the address space", every, [](DriverCall& x) { x.K = INT_MAX, x.M = 1; }},
    {"T*K doubles beyond the address space", every, [](DriverCall& x) { x.T = INT_MAX, x.K = (1 << 30) + 1, x.M = 1; }},
    {"a transition matrix the heap refuses", annotated, [](DriverCall& x) { x.K = 1 << 20, x.M = 1 << 10; }},
    {"null emission", forward, [](DriverCall& x) { x.e = nullptr; }},
    {"null initial", [](Driver d) { return d != kBackward && d != kBackwardAnnot; },
     [](DriverCall& x) { x.i = nullptr; }},
    {"null transition", every, [](DriverCall& x) { x.x = nullptr; }},
    {"null F", every, [](DriverCall& x) { x.f = nullptr; }},
    {"null G", [](Driver d) { return !forward(d); }, [](DriverCall& x) { x.g = nullptr; }},
    {"null Tau", [](Driver d) { return !forward(d); }, [](DriverCall& x) { x.tau = nullptr; }},
    {"null annotation", annotated, [](DriverCall& x) { x.c = nullptr; }},
    {"null restart", [](Driver d) { return d >= kForwardRestart; }, [](DriverCall& x) { x.flags = nullptr; }},
    {"class 0 at step 0", [](Driver d) { return annotated(d) && forward(d); },
     [](DriverCall& x) { x.arrays.a[0] = 0; }},
    {"class M+1 at step 0", [](Driver d) { return annotated(d) && forward(d); },
     [](DriverCall& x) { x.arrays.a[0] = 3; }},
    {"class 0 at the last step", annotated, [](DriverCall& x) { x.arrays.a[5] = 0; }},
    {"class M+1 at step 1", annotated, [](DriverCall& x) { x.arrays.a[1] = 3; }},
    {"negative class", annotated, [](DriverCall& x) { x.arrays.a[3] = INT_MIN; }},
};

TEST(InvalidCalls, AreRefusedWithEveryArrayUntouched) {
  for (int d = kForward; d <= kBackwardRestart; ++d) {
    const Driver driver = static_cast<Driver>(d);
    for (const Refusal& refusal : kRefusals) {
      if (!refusal.applies(driver)) continue;
      SCOPED_TRACE(::testing::Message() << kDriverNames[d] << ": " << refusal.rule);
      DriverCall x;
      refusal.spoil(x);
      const HostArrays before = x.arrays;
      x.call(driver);
      expect_same_arrays(x.arrays, before);
    }
  }
}

// The same arguments, unspoilt, are accepted by every driver: the refusals above are
// the rules' doing.
TEST(InvalidCalls, TheUnspoiltCallIsAccepted) {
  for (int d = kForward; d <= kBackwardRestart; ++d) {
    DriverCall x;
    const HostArrays before = x.arrays;
    x.call(static_cast<Driver>(d));
    EXPECT_NE(bits(forward(static_cast<Driver>(d)) ? x.arrays.F : x.arrays.Tau),
              bits(forward(static_cast<Driver>(d)) ? before.F : before.Tau))
        << kDriverNames[d];
  }
}

// Arrays that the driver would not read may be null: a single step reads no restart
// flag and, backward, no class; without states no double array has an element.
TEST(InvalidCalls, ArraysWithoutReadElementsMayBeNull) {
  DriverCall x;
  x.T = 1;
  x.flags = nullptr;
  x.call(kForwardRestart);
  EXPECT_NE(bits(x.arrays.F), bits(DriverCall().arrays.F));
  x.c = nullptr;
  x.call(kBackwardRestart);
  EXPECT_EQ(bits(x.arrays.Tau[0]), bits(x.arrays.F[0]));
  for (int d = kForward; d <= kBackwardRestart; ++d) {
    DriverCall none;
    none.K = 0;
    none.e = none.i = none.x = none.f = none.g = none.tau = nullptr;
    none.call(static_cast<Driver>(d));
  }
}

}  // namespace
}  // namespace orvanel::testing
