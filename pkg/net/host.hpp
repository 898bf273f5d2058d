// What this host's addresses are: which ones it may bind, and which sources
// cannot be one host.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "net/addr.hpp"

namespace ferngate::net {

// Whether `a` is an address of this host: the kernel lets a socket bind it.
bool isLocalAddress(const UdpAddr& a);

// Whether routing on this host delivers datagrams of `family` sent to other
// hosts' addresses to this host's own sockets: a table other than the
// kernel's own local one holds a local default route ("ip route add local
// 0.0.0.0/0 dev lo table 100"), as rules that select it for the answers to
// transparent sockets need. Nothing where the routes cannot be read.
[[nodiscard]] std::optional<bool> deliversOtherHostsLocally(int family);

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
