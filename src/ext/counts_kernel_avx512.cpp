// The expected counts' kernel on 8-lane vectors (AVX-512F).
#include "ext/counts_kernel.hpp"

namespace orvanel::ext {
extern const CountKernels avx512_counts = count_table<8>();
}  // namespace orvanel::ext
