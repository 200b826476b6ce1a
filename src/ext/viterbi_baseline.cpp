// The most likely path's kernels on 2-lane vectors (the baseline: SSE2 on
// x86-64, NEON on aarch64).
#include "ext/viterbi.hpp"

namespace orvanel::ext {
extern const PathKernels baseline_paths = path_table<2>();
}  // namespace orvanel::ext
