/*
 * Forwards malloc and free to glibc and, while the calling thread's ledger is active, tracks its
 * held bytes and their peak; constructing a HeapMeter resets that ledger, destroying it stops the
 * tracking.
 */
#include "heap_meter.hpp"

#include <malloc.h>

extern "C" void* __libc_malloc(std::size_t);
extern "C" void __libc_free(void*);

namespace {

struct Ledger {
  bool active = false;
  std::size_t held = 0;
  std::size_t peak = 0;
};
thread_local Ledger ledger;

}  // namespace

extern "C" void* malloc(std::size_t size) {
  void* block = __libc_malloc(size);
  if (ledger.active && block != nullptr) {
    ledger.held += malloc_usable_size(block);
    if (ledger.held > ledger.peak) ledger.peak = ledger.held;
  }
  return block;
}

extern "C" void free(void* block) {
  // The size has to be read before the block is released.
  if (ledger.active && block != nullptr) ledger.held -= malloc_usable_size(block);
  __libc_free(block);
}

namespace orvanel::bench {

HeapMeter::HeapMeter() { ledger = Ledger{true, 0, 0}; }
HeapMeter::~HeapMeter() { ledger.active = false; }
std::size_t HeapMeter::peak() const { return ledger.peak; }

}  // namespace orvanel::bench
