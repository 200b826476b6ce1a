// The most likely path's kernels on 4-lane vectors (AVX2).
#include "ext/viterbi.hpp"

namespace orvanel::ext {
extern const PathKernels avx2_paths = path_table<4>();
}  // namespace orvanel::ext
