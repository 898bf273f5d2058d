#include "net/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace ferngate::net {

namespace {

std::optional<int64_t> number(std::string_view text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// The CPUs that the quota of the cgroup at `dir` and of each of its
// ancestors up to `root` allow, the least of them.
std::optional<size_t> leastQuota(const std::string& root, std::string dir, bool v2) {
  std::optional<size_t> least;
  for (;;) {
    std::optional<size_t> here;
    if (v2) {
      here = quotaCpus(trimmed(readFile(root + dir + "/cpu.max")));
    } else {
      const std::string quota(trimmed(readFile(root + dir + "/cpu.cfs_quota_us")));
      const std::string period(trimmed(readFile(root + dir + "/cpu.cfs_period_us")));
      here = quotaCpus(quota + " " + period);
    }
    if (here) least = least ? std::min(*least, *here) : *here;
    if (dir.empty() || dir == "/") return least;
    dir.resize(dir.rfind('/'));
  }
}

// The quota of this process's cgroup, from /proc/self/cgroup: the v2 line
// "0::/path", or the v1 line whose controllers include "cpu".
std::optional<size_t> cgroupCpus() {
  std::ifstream in("/proc/self/cgroup");
  std::optional<size_t> least;
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    std::optional<size_t> cpus;
    if (controllers.empty()) {
      cpus = leastQuota("/sys/fs/cgroup", path, true);
    } else {
      bool cpu = false;
      for (size_t at = 0; at <= controllers.size();) {
        const size_t end = std::min(controllers.find(',', at), controllers.size());
        cpu |= controllers.substr(at, end - at) == "cpu";
        at = end + 1;
      }
      if (cpu) cpus = leastQuota("/sys/fs/cgroup/cpu", path, false);
    }
    if (cpus) least = least ? std::min(*least, *cpus) : *cpus;
  }
  return least;
}

}  // namespace

std::optional<size_t> quotaCpus(std::string_view cpuMax) {
  const size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = number(cpuMax.substr(0, space));  // "max" and v1's -1: no limit
  const auto period = number(cpuMax.substr(space + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<size_t>((*quota + *period - 1) / *period);
}

size_t usableCpus() {
  size_t cpus = 0;
  // The mask may be larger than the default cpu_set_t on hosts with very
  // many CPUs: grow it until the kernel takes it.
  for (size_t n = CPU_SETSIZE; n <= (1u << 20) && cpus == 0; n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    if (sched_getaffinity(0, size, set) == 0) {
      cpus = static_cast<size_t>(CPU_COUNT_S(size, set));
    } else if (errno != EINVAL) {
      CPU_FREE(set);
      break;
    }
    CPU_FREE(set);
  }
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  if (const auto quota = cgroupCpus()) cpus = std::min(cpus, *quota);
  return std::max<size_t>(cpus, 1);
}

}  // namespace ferngate::net
