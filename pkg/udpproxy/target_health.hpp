// Whether the target has been refusing: its host answers a datagram for a
// port where nothing listens with an ICMP port unreachable, which the
// kernel hands to the session's connected socket as ECONNREFUSED. One line
// says when it begins to refuse, "read udp 127.0.0.1:53: the target
// refuses: connection refused", and one when it answers again after
// refusals: "read udp 127.0.0.1:53: the target answers again, after 300
// refusals". Any thread; an answer costs one relaxed load while the target
// is well.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "net/udp_addr.hpp"

namespace ferngate::udpproxy {

class TargetHealth {
 public:
  explicit TargetHealth(const net::UdpAddr& raddr) : raddr(raddr) {}

  // A refusal, already counted in the block of the thread that met it. Only
  // the first after an answer writes what the threads share, so a storm of
  // refusals on every shard bounces no cache line.
  void refused() {
    if (refusing.load(std::memory_order_relaxed)) return;
    if (!refusing.exchange(true, std::memory_order_relaxed)) stopped();
  }
  // An answer. `total()` sums every thread's refusals; it is asked only
  // when the target had been refusing.
  template <class Total>
  void answered(const Total& total) {
    if (!refusing.load(std::memory_order_relaxed)) return;
    if (!refusing.exchange(false, std::memory_order_relaxed)) return;
    const uint64_t now = total();
    back(now - atReturn.exchange(now, std::memory_order_relaxed));
  }
  // Refusals since the target last answered, of `total` refusals so far; 0
  // while it answers.
  uint64_t refusingFor(uint64_t total) const {
    if (!refusing.load(std::memory_order_relaxed)) return 0;
    return total - std::min(total, atReturn.load(std::memory_order_relaxed));
  }

 private:
  void back(uint64_t refusals) const;
  void stopped() const;

  const net::UdpAddr raddr;
  std::atomic<bool> refusing{false};
  std::atomic<uint64_t> atReturn{0};  // every thread's refusals when it last answered
};

}  // namespace ferngate::udpproxy
