// A driver composed literally: a heap block per working-matrix row, every matrix
// argument copied in and back with the exported exchange functions, and the driver's
// composition of exported scalar kernels in between (which evaluates each predicted
// weight twice). This is the baseline the benchmark measures the library's drivers
// against.
#pragma once

#include "drivers.hpp"

namespace orvanel::bench {

void call_literally(const testing::Driver& driver, const testing::Arguments& x);

}  // namespace orvanel::bench
