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
  // Names the broken rule in the trace of a failing case.
  const char* rule;
  std::function<bool(const Driver&)> applies;
  // Breaks one argument or array entry of an otherwise accepted call.
  std::function<void(DriverCall&)> spoil;
};

const auto every = [](const Driver&) { return true; };
const auto annotated = [](const Driver& d) { return d.annotated(); };
// The emission matrix and the class of step 0 concern the forward drivers alone, so their refusals
// are not expected of the backward ones.
const auto forward = [](const Driver& d) { return d.forward(); };

// The sizes sit near their limits. K*M = 2^16 * 2^15 = 2^31 is one more than INT_MAX. T*K = (2^31
// - 1)(2^30 + 1) doubles take 2^64 + 2^33 - 8 bytes, whereas K = 2^30 would still fit. K = 2^20
// with M = 2^10 passes both checks, but its K*K*M = 2^50 doubles need 2^53 bytes. The class
// entries count on a default call with M = 2 and T = 6.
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
    {"null initial", [](const Driver& d) { return d.forward() || d.variant == Variant::Restarting; },
     [](DriverCall& x) { x.i = nullptr; }},
    {"null transition", every, [](DriverCall& x) { x.x = nullptr; }},
    {"null F", every, [](DriverCall& x) { x.f = nullptr; }},
    {"null G", [](const Driver& d) { return !d.forward(); }, [](DriverCall& x) { x.g = nullptr; }},
    {"null Tau", [](const Driver& d) { return !d.forward(); }, [](DriverCall& x) { x.tau = nullptr; }},
    {"null annotation", annotated, [](DriverCall& x) { x.c = nullptr; }},
    {"null restart", [](const Driver& d) { return d.variant == Variant::Restarting; }, [](DriverCall& x) { x.flags = nullptr; }},
    {"class 0 at step 0", [](const Driver& d) { return d.annotated() && d.forward(); },
     [](DriverCall& x) { x.arrays.a[0] = 0; }},
    {"class M+1 at step 0", [](const Driver& d) { return d.annotated() && d.forward(); },
     [](DriverCall& x) { x.arrays.a[0] = 3; }},
    {"class 0 at the last step", annotated, [](DriverCall& x) { x.arrays.a[5] = 0; }},
    {"class M+1 at step 1", annotated, [](DriverCall& x) { x.arrays.a[1] = 3; }},
    {"negative class", annotated, [](DriverCall& x) { x.arrays.a[3] = INT_MIN; }},
};

TEST(InvalidCalls, AreRefusedWithEveryArrayUntouched) {
  for (const Driver& driver : kDrivers)
    for (const Refusal& refusal : kRefusals) {
      if (!refusal.applies(driver)) continue;
      SCOPED_TRACE(::testing::Message() << driver.name << ": " << refusal.rule);
      DriverCall x;
      refusal.spoil(x);
      // Taken after the spoiling, since some refusals write a bad class into the arrays themselves
      // and that edit must not count as a change by the driver.
      const HostArrays before = x.arrays;
      x.call(driver);
      expect_same_arrays(x.arrays, before);
    }
}

// The same arguments, unspoilt, are accepted by every driver: the refusals above are
// the rules' doing.
TEST(InvalidCalls, TheUnspoiltCallIsAccepted) {
  for (const Driver& driver : kDrivers) {
    DriverCall x;
    const HostArrays before = x.arrays;
    x.call(driver);
    // Each direction is judged by the output it must write, F forward and Tau backward; unchanged
    // bits would mean the call was refused.
    EXPECT_NE(bits(driver.forward() ? x.arrays.F : x.arrays.Tau), bits(driver.forward() ? before.F : before.Tau))
        << driver.name;
  }
}

// Arrays that the driver would not read may be null: a single step reads no restart
// flag and, backward, no class.
TEST(InvalidCalls, ArraysWithoutReadElementsMayBeNull) {
  DriverCall x;
  x.T = 1;
  x.flags = nullptr;
  // Forward runs first because the backward call below reads the F it leaves behind.
  x.call(driver(Variant::Restarting, Direction::Forward));
  EXPECT_NE(bits(x.arrays.F), bits(DriverCall().arrays.F));
  // Cleared only now: the forward call needed the class of step 0 to choose its initial column.
  x.c = nullptr;
  x.call(driver(Variant::Restarting, Direction::Backward));
  // With one step there is no later evidence, so the smoothed row is the filtered row bit for bit.
  EXPECT_EQ(bits(x.arrays.Tau[0]), bits(x.arrays.F[0]));
}

}  // namespace
}  // namespace orvanel::testing
