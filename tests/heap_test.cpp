// The drivers' use of the process heap, observed through an interposed malloc/free:
// every block a call takes is returned, and a call whose n-th request fails returns
// with every host array as it was and nothing left allocated.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

#include "driver_calls.hpp"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void __libc_free(void*);

namespace {

// Bookkeeping of the calling thread, active only inside `observe`.
struct Ledger {
  bool active = false;
  int requests = 0;
  int fail_at = -1;  // index of the request to refuse
  int outstanding = 0;
  void* blocks[64] = {};
};
thread_local Ledger ledger;

}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (!ledger.active) return __libc_malloc(size);
  ledger.active = false;  // the ledger itself never allocates; guard against re-entry
  void* block = ledger.requests++ == ledger.fail_at ? nullptr : __libc_malloc(size);
  if (block != nullptr) {
    for (void*& slot : ledger.blocks)
      if (slot == nullptr) {
        slot = block;
        ++ledger.outstanding;
        break;
      }
  }
  ledger.active = true;
  return block;
}

extern "C" void free(void* block) {
  if (ledger.active && block != nullptr)
    for (void*& slot : ledger.blocks)
      if (slot == block) {
        slot = nullptr;
        --ledger.outstanding;
      }
  __libc_free(block);
}

namespace orvanel::testing {
namespace {

struct Observation {
  int requests;
  int outstanding;
};

Observation observe(const std::function<void()>& call, int fail_at = -1) {
  ledger = Ledger{};
  ledger.fail_at = fail_at;
  ledger.active = true;
  call();
  ledger.active = false;
  return {ledger.requests, ledger.outstanding};
}

TEST(Heap, EveryBlockIsReturnedAndEveryFailureIsClean) {
  for (int d = kForward; d <= kBackwardRestart; ++d) {
    const Driver driver = static_cast<Driver>(d);
    SCOPED_TRACE(kDriverNames[d]);
    DriverCall accepted(40, 5, 2, 31);
    const HostArrays before = accepted.arrays;
    const Observation ok = observe([&] { accepted.call(driver); });
    EXPECT_GT(ok.requests, 0);
    EXPECT_EQ(ok.outstanding, 0);
    for (int n = 0; n < ok.requests; ++n) {
      SCOPED_TRACE(::testing::Message() << "request " << n << " of " << ok.requests << " refused");
      DriverCall refused(40, 5, 2, 31);
      const Observation failed = observe([&] { refused.call(driver); }, n);
      EXPECT_EQ(failed.outstanding, 0);
      expect_same_arrays(refused.arrays, before);
    }
  }
}

}  // namespace
}  // namespace orvanel::testing
