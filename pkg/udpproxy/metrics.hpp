// The relay's counts in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <cstddef>
#include <string>

#include "udpproxy/stats.hpp"

namespace ferngate::udpproxy {

// Every metric with its HELP and TYPE lines; `active` is the sessions in the
// table now. Safe while the counters are being written.
std::string metricsText(const Telemetry& t, size_t active);

}  // namespace ferngate::udpproxy
