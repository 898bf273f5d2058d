// Whether the target has been refusing: its host answers a datagram for a
// port where nothing listens with an ICMP port unreachable, which the
// kernel hands to the session's connected socket as ECONNREFUSED. One line
// says when it begins to refuse, "read udp 127.0.0.1:53: the target
// refuses: connection refused", and one when it answers again after
// refusals: "read udp 127.0.0.1:53: the target answers again, after 300
// refusals". Any thread; an answer costs one relaxed load while the target
// is well.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/udp_addr.hpp"

namespace ferngate::udpproxy {

class TargetHealth {
 public:
  explicit TargetHealth(const net::UdpAddr& raddr) : raddr(raddr) {}
  void refused() {
    if (since.fetch_add(1, std::memory_order_relaxed) == 0) stopped();
  }
  // Refusals since the target last answered: 0 while it is well.
  uint64_t refusing() const { return since.load(std::memory_order_relaxed); }
  void answered() {
    if (since.load(std::memory_order_relaxed) == 0) return;
    if (const uint64_t n = since.exchange(0, std::memory_order_relaxed); n > 0) back(n);
  }

 private:
  void back(uint64_t refusals) const;
  void stopped() const;

  const net::UdpAddr raddr;
  std::atomic<uint64_t> since{0};  // refusals since the target last answered
};

}  // namespace ferngate::udpproxy
