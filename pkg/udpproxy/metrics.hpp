// The relay's counts in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/fastpath.hpp"
#include "net/process.hpp"
#include "udpproxy/session_book.hpp"
#include "udpproxy/stats.hpp"

namespace ferngate::udpproxy {

// What a scrape reads of the relay as it is now, beside the counters.
struct Gauges {
  size_t active = 0;         // sessions in the tables
  size_t retired = 0;        // sessions out of them that still keep their ports
  size_t room = 0;           // the sessions the relay can hold, retired ones included
  size_t roomLeft = 0;       // of those, the ones not held now
  uint64_t listenDrops = 0;  // the kernel's drops at the listening sockets, all told
  // The sessions of the relay before this one, taken back and let go at start.
  uint64_t takenBack = 0;
  std::array<uint64_t, kLetGoCauses> letGone{};
  net::ProcessStats process;
  double startTime = 0;  // when the process started, in seconds since the epoch
  // What the kernel's fast path carried: relayed as much as the rest.
  net::FastPathMaps::Totals carried;
  bool carrying = false;  // the fast path is on
};

// Every metric with its HELP and TYPE lines. Safe while the counters are
// being written.
std::string metricsText(const Telemetry& t, const Gauges& now);

}  // namespace ferngate::udpproxy
