// The expected counts' kernel on 4-lane vectors (SVE at a vector length of 256 bits).
#include "ext/counts_kernel.hpp"

namespace orvanel::ext {
extern const CountKernels sve256_counts = count_table<4>();
}  // namespace orvanel::ext
