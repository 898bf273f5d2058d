// How the kernel spreads a reuseport group's datagrams over its sockets: a
// classic BPF program, attached to the group, that mixes each datagram's
// source address and port under a key chosen at random at every start, so
// nobody outside can tell which socket a source falls on, nor pick sources
// that all fall on one. steer() computes the same choice in user space.
#pragma once

#include <array>
#include <cstdint>

#include "net/addr.hpp"
#include "net/error.hpp"

namespace ferngate::net {

struct SteeringKey {
  uint32_t start = 0;
  std::array<uint32_t, 5> mul{1, 1, 1, 1, 1};  // odd: one for each word mixed in

  // From the system's random bytes (the clock's where they cannot be had).
  static SteeringKey random();
};

// The index below `sockets` that the program picks for a datagram from
// `source` (an IPv4-mapped source counts as its IPv4 form, as the program
// sees an IPv4 header).
uint32_t steer(const SteeringKey& key, const UdpAddr& source, uint32_t sockets);

// Attaches the program to the reuseport group of socket `fd`, or to the
// group that `fd`'s bind will make when it is not bound yet (SO_REUSEPORT
// set). Its indexes are those of the first `sockets` that join the group;
// one that joins later is out of its reach. Fails with "setsockopt: ...".
[[nodiscard]] Result<void> attachSteering(int fd, const SteeringKey& key, uint32_t sockets);

}  // namespace ferngate::net
