// The library's one way to its working memory: a size in bytes multiplied and summed with
// overflow checks, and one heap block of that size, null when a step passed a size_t or
// the heap refuses it. Freed with std::free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvanel::ext {

// The regions of a heap block begin on cache lines of their own.
inline constexpr std::size_t kCacheLine = 64;

class Bytes {
 public:
  explicit Bytes(std::size_t bytes = 0) : bytes_(bytes) {}

  Bytes& times(std::size_t n) {
    fits_ = fits_ && !__builtin_mul_overflow(bytes_, n, &bytes_);
    return *this;
  }
  Bytes& plus(std::size_t n) {
    fits_ = fits_ && !__builtin_add_overflow(bytes_, n, &bytes_);
    return *this;
  }
  Bytes& plus(const Bytes& other) {
    fits_ = fits_ && other.fits_;
    return plus(other.bytes_);
  }
  // Rounded up to whole cache lines.
  Bytes& lines() {
    plus(kCacheLine - 1);
    bytes_ = bytes_ / kCacheLine * kCacheLine;
    return *this;
  }

  bool fits() const { return fits_; }
  std::size_t value() const { return bytes_; }

 private:
  std::size_t bytes_;
  bool fits_ = true;
};

inline void* allocate(const Bytes& bytes) { return bytes.fits() ? std::malloc(bytes.value()) : nullptr; }

// A large block written once per call: on Linux, huge pages where the kernel grants them
// on request, so that its first writes take a fault per 2 MiB rather than per 4 KiB.
inline void advise_huge_pages(void* region, std::size_t bytes) {
#if defined(__linux__)
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(region) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(region) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)region, (void)bytes;
#endif
}

}  // namespace orvanel::ext
