// The cores that a call of no thread count runs on: the affinity mask of the calling
// thread, and the CPU quota of the process's cgroup.
#include "ext/cores.hpp"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#endif

namespace orvanel::testing {
namespace {

#if defined(__linux__)
// The thread's mask confined to its first `cores` CPUs while it lives.
class Confined {
 public:
  // The saved mask is read before anything is set, because the new mask may pick only from CPUs
  // the thread already has. Where fewer than `cores` are allowed, the && stops before
  // sched_setaffinity and the thread keeps its mask.
  explicit Confined(int cores) {
    CPU_ZERO(&saved_);
    restore_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // CPUs are taken by their place in the saved mask, not by number: with CPUs 2, 5 and 7 allowed
    // and cores = 2, the set becomes {2, 5}.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) CPU_SET(cpu, &set), ++taken;
    confined_ = restore_ && CPU_COUNT(&saved_) >= cores && sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~Confined() {
    // Without a mask read at the start, saved_ is still the empty set and is not put back.
    if (restore_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  bool confined() const { return confined_; }

 private:
  cpu_set_t saved_;
  bool restore_ = false, confined_ = false;
};

TEST(Cores, NoThreadCountRunsOnTheCoresOfTheAffinityMask) {
  // The machine that runs the test may itself have a quota, which lowers the answer below the
  // mask; it is read with the function under test, 0 meaning none.
  const int quota = ext::cgroup_cores("/sys/fs/cgroup", [] {
    std::ifstream in("/proc/self/cgroup");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  for (int cores : {1, 2, 3}) {
    SCOPED_TRACE(cores);
    const Confined confined(cores);
    // The counts rise, so a skip at 3 comes after 1 and 2 were checked.
    if (!confined.confined()) GTEST_SKIP() << "the thread may not run on " << cores << " CPUs";
    // A quota of 2 under a mask of 3 CPUs gives 2; a quota of 0 leaves 3.
    const int expected = quota > 0 && quota < cores ? quota : cores;
    EXPECT_EQ(ext::usable_cores(), expected);
    EXPECT_EQ(ext::threads_wanted(nullptr), expected);
    // Zero threads in the options must mean the same as no options.
    const orvanel_options options{0, nullptr, 0, {}};
    EXPECT_EQ(ext::threads_wanted(&options), expected);
  }
}

// Fake cgroup trees: the files of each case under a fresh root, and the membership text.
TEST(Cores, TheCgroupQuotaRoundsUpAndTheSmallestOnThePathBounds) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // path under the root, first line
    std::string membership;
    int cores;
  };
  // `cores` is the quota over the period, rounded up (150000 / 100000 gives 2), and 0 where
  // nothing bounds.
  const Case cases[] = {
      {"v2, 1.5 cores", {{"a/b/cpu.max", "150000 100000"}, {"a/cpu.max", "max 100000"}}, "0::/a/b\n", 2},
      {"v2, a parent's half core", {{"a/b/cpu.max", "max 100000"}, {"a/cpu.max", "50000 100000"}}, "0::/a/b\n", 1},
      {"v2, no quota", {{"a/cpu.max", "max 100000"}, {"cpu.max", "max 100000"}}, "0::/a\n", 0},
      {"v2 at the root of a namespace", {{"cpu.max", "400000 100000"}}, "0::/\n", 4},
      {"v2 beside v1", {{"unified/s/cpu.max", "300000 100000"}}, "1:cpu:/\n0::/s\n", 3},
      {"v1 cpu,cpuacct",
       {{"cpu,cpuacct/docker/x/cpu.cfs_quota_us", "250000"}, {"cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000"}},
       "9:memory:/docker/x\n4:cpu,cpuacct:/docker/x\n",
       3},
      {"v1, no quota", {{"cpu/cpu.cfs_quota_us", "-1"}, {"cpu/cpu.cfs_period_us", "100000"}}, "2:cpu:/\n", 0},
      {"v1, a container's own cgroup at the mount, the host's path in the membership",
       {{"cpu/cpu.cfs_quota_us", "800000"}, {"cpu/cpu.cfs_period_us", "100000"}},
       "3:cpuacct,cpu:/kubepods/pod1/c1\n",
       8},
      {"v1 and v2 both: the smaller",
       {{"cpu/cpu.cfs_quota_us", "600000"}, {"cpu/cpu.cfs_period_us", "100000"}, {"cpu.max", "200000 100000"}},
       "2:cpu:/\n0::/\n",
       2},
      {"no files", {}, "0::/gone\n5:cpu:/gone\n", 0},
      {"damaged lines", {{"cpu.max", "lots 100000"}}, "garbage\n0::/\n:\n", 0},
  };
  // The process id keeps test processes running at once out of each other's trees.
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("orvanel-cores-" + std::to_string(getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A file left by the case before, such as a cpu.max at the root, would bound this one too.
    std::filesystem::remove_all(base);
    for (const auto& [path, line] : c.files) {
      std::filesystem::create_directories((base / path).parent_path());
      // The temporary stream closes at the end of the statement, so the line is on file before
      // cgroup_cores reads it.
      std::ofstream(base / path) << line << "\n";
    }
    EXPECT_EQ(ext::cgroup_cores(base.string(), c.membership), c.cores);
  }
  std::filesystem::remove_all(base);
}
#endif

TEST(Cores, AtLeastOne) { EXPECT_GE(ext::usable_cores(), 1); }

TEST(Cores, DefaultThreadsExportedAsACallOfNoThreadCountRunsOn) {
  EXPECT_EQ(orvanel_default_threads(), ext::threads_wanted(nullptr));
}

}  // namespace
}  // namespace orvanel::testing
