// The engine's use of the process heap, observed through an interposed malloc/free: every
// block a call takes is returned, and a call whose n-th request fails either returns
// ORVANEL_ERR_NO_MEMORY with nothing written, or (a thread that could not start) the
// results of the call that did not fail.
#include <gtest/gtest.h>

#include <cstddef>

#include "batch.hpp"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void __libc_free(void*);

namespace {

// Bookkeeping of the calling thread, active only inside `observe`.
struct Ledger {
  bool active = false;
  int requests = 0;
  int fail_at = -1;  // index of the request to refuse
  int outstanding = 0;
};
thread_local Ledger ledger;

}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (!ledger.active) return __libc_malloc(size);
  void* block = ledger.requests++ == ledger.fail_at ? nullptr : __libc_malloc(size);
  ledger.outstanding += block != nullptr;
  return block;
}

extern "C" void free(void* block) {
  if (ledger.active && block != nullptr) --ledger.outstanding;
  __libc_free(block);
}

namespace orvanel::testing {
namespace {

struct Observation {
  int32_t status;
  int requests;
  int outstanding;
};

// A started thread frees its own state, out of the ledger's sight: blocks are counted
// back only in calls on one thread.
Observation observe(Batch& batch, std::int64_t threads, int fail_at = -1) {
  ledger = Ledger{};
  ledger.fail_at = fail_at;
  ledger.active = true;
  const int32_t status = batch.run(threads);
  ledger.active = false;
  return {status, ledger.requests, ledger.outstanding};
}

TEST(Heap, EveryBlockIsReturnedAndEveryFailureIsClean) {
  Random random(91);
  const std::vector<int> lengths = ragged_lengths(random, 40);
  for (std::int64_t threads : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    Batch accepted(Variant::Restarting, 4, 2, lengths, 92);
    const Observation ok = observe(accepted, threads);
    ASSERT_EQ(ok.status, ORVANEL_OK);
    EXPECT_GT(ok.requests, 0);
    if (threads == 1) {
      EXPECT_EQ(ok.outstanding, 0);
    }
    for (int n = 0; n < ok.requests; ++n) {
      SCOPED_TRACE(::testing::Message() << "request " << n << " of " << ok.requests << " refused");
      Batch refused(Variant::Restarting, 4, 2, lengths, 92);
      const Snapshot before(refused);
      const Observation failed = observe(refused, threads, n);
      if (threads == 1) {
        EXPECT_EQ(failed.outstanding, 0);
      }
      if (failed.status == ORVANEL_ERR_NO_MEMORY) {
        expect_untouched(refused, before);
      } else {
        ASSERT_EQ(failed.status, ORVANEL_OK);
        for (std::size_t s = 0; s < lengths.size(); ++s) {
          EXPECT_EQ(bits(refused.outputs[s].F), bits(accepted.outputs[s].F));
          EXPECT_EQ(bits(refused.outputs[s].Tau), bits(accepted.outputs[s].Tau));
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvanel::testing
