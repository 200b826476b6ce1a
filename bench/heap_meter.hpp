// The peak of heap bytes that the calling thread holds while a meter runs, seen
// through a malloc/free interposed in the benchmark program (usable sizes, so a few
// bytes per block above what was asked for).
#pragma once

#include <cstddef>

namespace orvanel::bench {

class HeapMeter {
 public:
  HeapMeter();
  ~HeapMeter();
  std::size_t peak() const;
};

}  // namespace orvanel::bench
