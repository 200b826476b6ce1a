// The drivers' use of the process heap, observed through an interposed malloc/free
// (heap_ledger.hpp): every block a call takes is returned, and a call whose n-th
// request fails returns with every host array as it was and nothing left allocated.
#include <gtest/gtest.h>

#include "driver_calls.hpp"
#include "heap_ledger.hpp"

namespace orvanel::testing {
namespace {

TEST(Heap, EveryBlockIsReturnedAndEveryFailureIsClean) {
  for (const Driver& driver : kDrivers) {
    SCOPED_TRACE(driver.name);
    DriverCall accepted(40, 5, 2, 31);
    const HostArrays before = accepted.arrays;
    const HeapUse ok = observe_heap([&] { accepted.call(driver); });
    EXPECT_GT(ok.requests, 0);
    EXPECT_EQ(ok.outstanding, 0);
    for (int n = 0; n < ok.requests; ++n) {
      SCOPED_TRACE(::testing::Message() << "request " << n << " of " << ok.requests << " refused");
      DriverCall refused(40, 5, 2, 31);
      const HeapUse failed = observe_heap([&] { refused.call(driver); }, n);
      EXPECT_EQ(failed.outstanding, 0);
      expect_same_arrays(refused.arrays, before);
    }
  }
}

}  // namespace
}  // namespace orvanel::testing
