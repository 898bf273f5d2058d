#include "net/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace ferngate::net {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

size_t openDescriptorEntries() {
  std::unique_ptr<DIR, DirCloser> dir(opendir("/proc/self/fd"));
  if (!dir) return 0;
  size_t n = 0;
  while (const dirent* e = readdir(dir.get())) n += e->d_name[0] != '.';
  return n;
}

double processStartTime() {
  // Field 22 of /proc/self/stat counts clock ticks since boot; the boot
  // time itself is the wall clock less CLOCK_BOOTTIME, which needs no
  // /proc/stat. Those two clocks are read one after the other, so the sum
  // moves by microseconds from one reading to the next: read it once.
  std::unique_ptr<FILE, FileCloser> stat(fopen("/proc/self/stat", "re"));
  if (!stat) return 0;
  char buf[1024];
  const size_t n = fread(buf, 1, sizeof buf - 1, stat.get());
  buf[n] = '\0';
  const std::string text(buf, n);
  // The command name, field 2, is in parentheses and may hold blanks.
  const size_t close = text.rfind(')');
  unsigned long long ticks = 0;
  if (close == std::string::npos ||
      sscanf(text.c_str() + close + 1,
             " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
             &ticks) != 1) {
    return 0;
  }
  const double boot = seconds(CLOCK_REALTIME) - seconds(CLOCK_BOOTTIME);
  return boot + static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

ProcessStats processStats() {
  ProcessStats s;
  const size_t entries = openDescriptorEntries();
  s.openFds = entries > 0 ? entries - 1 : 0;  // less the one reading the directory
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0) s.maxFds = lim.rlim_cur;
  rusage use{};
  if (getrusage(RUSAGE_SELF, &use) == 0) {
    s.cpuSeconds = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                   static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  }
  const long page = sysconf(_SC_PAGESIZE);
  if (std::unique_ptr<FILE, FileCloser> statm(fopen("/proc/self/statm", "re")); statm) {
    unsigned long long size = 0, resident = 0;
    if (fscanf(statm.get(), "%llu %llu", &size, &resident) == 2) {
      s.virtualBytes = size * static_cast<uint64_t>(page);
      s.residentBytes = resident * static_cast<uint64_t>(page);
    }
  }
  return s;
}

}  // namespace ferngate::net
