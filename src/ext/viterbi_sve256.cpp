// The most likely path's kernels on 4-lane vectors (SVE at a vector
// length of 256 bits).
#include "ext/viterbi.hpp"

namespace orvanel::ext {
extern const PathKernels sve256_paths = path_table<4>();
}  // namespace orvanel::ext
