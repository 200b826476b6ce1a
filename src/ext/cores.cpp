// The cores a call's threads may run on. The machine's count overstates them wherever the
// process is confined: to some CPUs by its affinity mask (taskset, a container's
// cpuset), or to a share of time by its cgroup's CPU quota (a container of 8 cores on a
// host of 64); threads past them only take turns.
#include "ext/cores.hpp"

#include <cstdint>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <string>
#endif

namespace orvanel::ext {

#if defined(__linux__)
namespace {

// The text of a small file (its first 64 KiB), or "" when it cannot be read.
std::string text_of(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return {};
  std::string text(65536, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  return text;
}

// Whole cores of a quota of `quota` microseconds per `period`, rounded up; 0 for no quota.
int quota_cores(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long cores = quota / period + (quota % period != 0);
  return cores < 1 ? 1 : cores > 1 << 20 ? 1 << 20 : static_cast<int>(cores);
}

// cpu.max: "max 100000", or "<quota> <period>".
int v2_cores(const std::string& directory) {
  long long quota = 0, period = 0;
  const std::string text = text_of(directory + "/cpu.max");
  return std::sscanf(text.c_str(), "%lld %lld", &quota, &period) == 2 ? quota_cores(quota, period) : 0;
}

// cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us.
int v1_cores(const std::string& directory) {
  long long quota = 0, period = 0;
  if (std::sscanf(text_of(directory + "/cpu.cfs_quota_us").c_str(), "%lld", &quota) != 1 ||
      std::sscanf(text_of(directory + "/cpu.cfs_period_us").c_str(), "%lld", &period) != 1)
    return 0;
  return quota_cores(quota, period);
}

// The smallest quota from the cgroup at `path` up to the hierarchy's root at `mount`: a
// parent's quota bounds its children's. Walking up also finds the cgroup of a container
// that sees its own cgroup at the mount but the host's path in /proc/self/cgroup.
int smallest_on_path(const std::string& mount, std::string path, int (*cores)(const std::string&)) {
  int smallest = 0;
  for (;;) {
    const int here = cores(mount + path);
    if (here > 0 && (smallest == 0 || here < smallest)) smallest = here;
    const std::size_t slash = path.find_last_of('/');
    if (path.empty() || slash == std::string::npos) return smallest;
    path.erase(slash);
  }
}

}  // namespace

int cgroup_cores(const std::string& root, const std::string& membership) {
  int smallest = 0;
  const auto bound = [&smallest](int cores) {
    if (cores > 0 && (smallest == 0 || cores < smallest)) smallest = cores;
  };
  // Lines "<hierarchy>:<controllers>:<path>"; hierarchy 0 with no controllers is v2's.
  std::size_t at = 0;
  while (at < membership.size()) {
    std::size_t end = membership.find('\n', at);
    if (end == std::string::npos) end = membership.size();
    const std::string line = membership.substr(at, end - at);
    at = end + 1;
    const std::size_t first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      bound(smallest_on_path(root, path, v2_cores));
      bound(smallest_on_path(root + "/unified", path, v2_cores));  // the hybrid layout's v2 mount
      continue;
    }
    std::size_t c = 0;  // v1: the hierarchy that has the cpu controller, mounted by its list's name or by "cpu"
    for (;;) {
      const std::size_t comma = controllers.find(',', c);
      if (controllers.compare(c, comma == std::string::npos ? std::string::npos : comma - c, "cpu") == 0) {
        bound(smallest_on_path(root + "/" + controllers, path, v1_cores));
        if (controllers != "cpu") bound(smallest_on_path(root + "/cpu", path, v1_cores));
        break;
      }
      if (comma == std::string::npos) break;
      c = comma + 1;
    }
  }
  return smallest;
}

#endif

int usable_cores() {
  int cores = 0;
#if defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0)
    for (; process != 0; process &= process - 1) ++cores;
#elif defined(__linux__)
  // Masks of more CPUs than the default set holds take a larger one.
  for (int cpus = CPU_SETSIZE; cpus <= 1 << 20; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const bool read = sched_getaffinity(0, bytes, set) == 0;
    if (read) cores = CPU_COUNT_S(bytes, set);
    CPU_FREE(set);
    if (read || errno != EINVAL) break;
  }
  const int quota = cgroup_cores("/sys/fs/cgroup", text_of("/proc/self/cgroup"));
  if (quota > 0 && (cores == 0 || quota < cores)) cores = quota;
#endif
  if (cores == 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return cores > 0 ? cores : 1;
}

int threads_wanted(const orvanel_options* options) {
  const std::int64_t asked = options != nullptr ? options->threads : 0;
  if (asked > 0) return static_cast<int>(asked < kMostThreads ? asked : kMostThreads);
  const int cores = usable_cores();
  return cores < kMostThreads ? cores : static_cast<int>(kMostThreads);
}

}  // namespace orvanel::ext
