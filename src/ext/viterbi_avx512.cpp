// The most likely path's kernels on 8-lane vectors (AVX-512).
#include "ext/viterbi.hpp"

namespace orvanel::ext {
extern const PathKernels avx512_paths = path_table<8>();
}  // namespace orvanel::ext
