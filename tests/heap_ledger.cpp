/*
 * Counts one thread's heap use while a callback runs: observe_heap resets and arms the
 * thread-local ledger, malloc and free update it, and the totals are read once it is disarmed.
 * Disarmed threads go straight to glibc's allocator.
 */
#include "heap_ledger.hpp"

#include <malloc.h>

extern "C" void* __libc_malloc(std::size_t);
extern "C" void __libc_free(void*);

namespace {

// Bookkeeping of the calling thread, active only inside observe_heap.
struct Ledger {
  bool active = false;
  int refuse = -1;
  int requests = 0;
  int outstanding = 0;
  std::size_t held = 0;
  std::size_t peak = 0;
};
thread_local Ledger ledger;

}  // namespace

extern "C" void* malloc(std::size_t size) {
  if (!ledger.active) return __libc_malloc(size);
  // The count advances for a refused request too, and a refuse of -1 matches none.
  void* block = ledger.requests++ == ledger.refuse ? nullptr : __libc_malloc(size);
  if (block != nullptr) {
    ++ledger.outstanding;
    // Usable size, not requested size, because free can ask for the same figure again.
    ledger.held += malloc_usable_size(block);
    if (ledger.held > ledger.peak) ledger.peak = ledger.held;
  }
  return block;
}

extern "C" void free(void* block) {
  if (ledger.active && block != nullptr) {
    --ledger.outstanding;
    ledger.held -= malloc_usable_size(block);
  }
  __libc_free(block);
}

namespace orvanel::testing {

HeapUse observe_heap(const std::function<void()>& call, int refuse) {
  ledger = Ledger{};
  ledger.refuse = refuse;
  ledger.active = true;
  call();
  ledger.active = false;
  return {ledger.requests, ledger.outstanding, ledger.peak};
}

}  // namespace orvanel::testing
