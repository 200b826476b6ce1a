// The step kernels on 8-lane vectors (SVE at a vector length of 512 bits).
#include "fast/steps.hpp"

namespace orvanel::fast {
extern const Kernels sve512_kernels = Steps<8>::table();
}  // namespace orvanel::fast
