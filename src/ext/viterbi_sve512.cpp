// The most likely path's kernels on 8-lane vectors (SVE at a vector
// length of 512 bits).
#include "ext/viterbi.hpp"

namespace orvanel::ext {
extern const PathKernels sve512_paths = path_table<8>();
}  // namespace orvanel::ext
