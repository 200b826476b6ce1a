// The calling thread's use of the process heap during one call, seen through a malloc
// and free interposed in the program that links heap_ledger.cpp (glibc only, and not
// under the sanitizers, which bring their own allocator).
#pragma once

#include <cstddef>
#include <functional>

namespace orvanel::testing {

struct HeapUse {
  int requests;            // malloc calls
  int outstanding;         // blocks taken and not returned
  std::size_t peak_bytes;  // the most usable bytes held at once
};

// Runs `call`, refusing its request number `refuse` (from 0; none when negative).
HeapUse observe_heap(const std::function<void()>& call, int refuse = -1);

}  // namespace orvanel::testing
