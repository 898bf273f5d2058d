// How many sessions the relay can hold before the kernel refuses a new one:
// a descriptor and a local port each. Worked out at start from the
// descriptor limit and the local port range of the relay's own network
// namespace, less what the relay holds otherwise and a margin.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/udp.hpp"

namespace ferngate::udpproxy {

// Descriptors and ports kept free beyond the sessions' own: for the
// sockets of sessions on their way out, and for the rest of the host.
inline constexpr size_t kRoomMargin = 64;

// The sessions that fit: the smaller of the descriptors left below
// RLIMIT_NOFILE and the ports of net.ipv4.ip_local_port_range, each less the
// margin; at least one. The margin also keeps the metrics endpoint's
// descriptors (its listening socket and its few connections) out of the
// sessions' reach.
size_t sessionRoom();

// The same, with the errno of the shortage that bounds it: EMFILE where
// descriptors do, EADDRNOTAVAIL where local ports do; and, where a limit
// could not be read (a /proc without /proc/sys), what was assumed instead.
struct RoomLimit {
  size_t sessions;
  int code;
  std::string assumed;  // empty when every limit was read
};
// `comingOrGoing`: descriptors the relay will hold besides its sessions
// that it does not hold yet, less those it holds now and will close soon.
// `aside`: the ports no session takes.
RoomLimit roomLimit(ptrdiff_t comingOrGoing = 0, const net::ListenerChain& aside = {});

// What every shard of a relay draws its sessions from: one count of the
// sessions held, in the tables and retired ones that still keep their
// sockets. Taken and given back as sessions are made and closed, never per
// datagram.
class RoomCount {
 public:
  explicit RoomCount(RoomLimit limit) : limit(limit) {}
  // One more session, unless the room is full.
  [[nodiscard]] bool take() {
    size_t now = count.load(std::memory_order_relaxed);
    do {
      if (now >= limit.sessions) return false;
    } while (!count.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
  }
  void give(size_t n = 1) { count.fetch_sub(n, std::memory_order_relaxed); }
  size_t held() const { return count.load(std::memory_order_relaxed); }
  size_t capacity() const { return limit.sessions; }
  size_t left() const { return capacity() - std::min(capacity(), held()); }
  int shortage() const { return limit.code; }  // the errno a full room stands for

 private:
  const RoomLimit limit;
  std::atomic<size_t> count{0};
};

// How many descriptors the relay holds once its room is full: those it
// holds now, the room and the margin.
size_t descriptorsWhenFull();

// Each shard holds a few descriptors of its own (a listening socket, and
// for each of its two threads an epoll set, a wake-up and a timer) whatever
// its sessions: at most one shard for every
// 256 descriptors of RLIMIT_NOFILE, so that shards never take much of the
// room that sessions need; at least one.
inline constexpr size_t kDescriptorsPerShard = 256;
size_t shardsAfforded();

}  // namespace ferngate::udpproxy
