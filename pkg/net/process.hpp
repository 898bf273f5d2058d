// What the process itself uses, as every Prometheus exporter reports it
// (the process_* metrics): read from /proc/self, which a unit's
// ProcSubset=pid still shows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferngate::net {

struct ProcessStats {
  uint64_t openFds = 0;        // descriptors open now
  uint64_t maxFds = 0;         // RLIMIT_NOFILE, soft
  uint64_t residentBytes = 0;  // resident set size
  uint64_t virtualBytes = 0;   // virtual memory size
  double cpuSeconds = 0;       // user and system CPU time, all threads
};

// Read now; a figure that cannot be read stays 0.
ProcessStats processStats();

// When the process started, in seconds since the epoch; 0 where it cannot
// be read. Worked out from two clocks, so it is to be read once and kept.
double processStartTime();

// The entries of /proc/self/fd, the descriptor that reads them included;
// 0 where it cannot be read.
size_t openDescriptorEntries();

}  // namespace ferngate::net
