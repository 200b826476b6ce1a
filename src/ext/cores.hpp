// The cores a call's threads may run on (cores.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "orvanel_ext.h"

namespace orvanel::ext {

// The cores this process may run on: those of the calling thread's CPU affinity mask (the
// process's, on Windows), at most its cgroup's CPU quota where one is set, rounded up;
// the machine's count where neither is known, and at least 1.
int usable_cores();

// The most threads a call runs on; options asking for more are refused.
inline constexpr std::int64_t kMostThreads = 1024;

// The threads a call runs on: options->threads, or (0, or no options) usable_cores(); at
// most kMostThreads.
int threads_wanted(const orvanel_options* options);

#if defined(__linux__)
// The CPU quota in whole cores, rounded up, of the cgroups that `membership` (the text
// of /proc/self/cgroup) names under the cgroup file systems mounted at `root`: v2's
// cpu.max (at root, or root/unified beside v1's), v1's cpu.cfs_quota_us over
// cpu.cfs_period_us (at root/<controllers> or root/cpu), the smallest from each cgroup up
// to its hierarchy's root; 0 when none is set.
int cgroup_cores(const std::string& root, const std::string& membership);
#endif

}  // namespace orvanel::ext
