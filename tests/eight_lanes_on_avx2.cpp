// The eight-lane step kernels compiled a second time, with AVX2 code generation (each
// eight-lane vector split into two halves), so that the lane, tail and chunk logic of
// the AVX-512 table runs through the bit-for-bit tests on machines without AVX-512.
// For tests only: internal linkage keeps this copy from standing in for the library's.
#include "fast/steps.hpp"

namespace orvanel::testing {
extern const fast::Kernels eight_lanes_on_avx2 = fast::Steps<8>::table();
}  // namespace orvanel::testing
