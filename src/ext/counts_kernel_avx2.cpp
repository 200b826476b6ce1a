// The expected counts' kernel on 4-lane vectors (AVX2).
#include "ext/counts_kernel.hpp"

namespace orvanel::ext {
extern const CountKernels avx2_counts = count_table<4>();
}  // namespace orvanel::ext
