// The most likely path's and the counts' kernels on 2-lane vectors (SSE2).
#include "ext/viterbi.hpp"

namespace orvanel::ext {
extern const PathKernels baseline_paths = path_table<2>();
}  // namespace orvanel::ext
