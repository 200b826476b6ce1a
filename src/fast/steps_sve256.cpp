// The step kernels on 4-lane vectors (SVE at a vector length of 256 bits).
#include "fast/steps.hpp"

namespace orvanel::fast {
extern const Kernels sve256_kernels = Steps<4>::table();
}  // namespace orvanel::fast
