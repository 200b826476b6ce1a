// The second library's kernel families, one table of them per instruction set of the
// first library's (fast/dispatch.hpp), and the table of the target that runs.
#pragma once

#include "ext/batch.hpp"
#include "ext/counts.hpp"
#include "ext/families/state_lanes.hpp"
#include "ext/paths.hpp"
#include "fast/dispatch.hpp"

namespace orvanel::ext {

// One instruction set's kernels: the lanes across sequences of smoothing, the most
// likely paths, the rows of the expected counts and the families' per-step loops.
struct KernelTables {
  const LaneKernels& lanes;
  const PathKernels& paths;
  const CountKernels& counts;
  const families::FamilyKernels& families;
};

const KernelTables& kernel_tables(fast::Target target);

}  // namespace orvanel::ext
