// The expected counts' kernel on 8-lane vectors (SVE at a vector length of 512 bits).
#include "ext/counts_kernel.hpp"

namespace orvanel::ext {
extern const CountKernels sve512_counts = count_table<8>();
}  // namespace orvanel::ext
