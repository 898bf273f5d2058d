// What this host's addresses are: which ones it may bind, and which sources
// cannot be one host.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "net/addr.hpp"

namespace ferngate::net {

// Whether `a` is an address of this host: the kernel lets a socket bind it.
bool isLocalAddress(const UdpAddr& a);

// Tells the sources that can be one host from those that stand for several
// or none: the unspecified addresses, multicast, IPv4's limited broadcast
// and the broadcast address of any subnet of this host. An answer sent to
// such a source would reach every host of a link, or nobody. This host's
// broadcast addresses are read again once a second old. Used by one thread.
class SourceCheck {
 public:
  static constexpr int64_t kReadEvery = 1'000'000'000;  // ns

  // Whether `source` can be a single host, at monotonic time `now`.
  bool singleHost(const UdpAddr& source, int64_t now);

 private:
  std::vector<in_addr_t> broadcasts;  // network order
  int64_t readAt = -kReadEvery;       // monotonic time is never negative: read at first use
};

}  // namespace ferngate::net
