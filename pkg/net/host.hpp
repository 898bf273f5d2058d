// What this host's addresses are: which ones it may bind, and which sources
// cannot be one host.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/addr.hpp"
#include "net/fd.hpp"

namespace ferngate::net {

// Whether `a` is an address of this host: the kernel lets a socket bind it.
bool isLocalAddress(const UdpAddr& a);

// isLocalAddress(), remembered for a second for each of the last few
// addresses asked about: a client that sends from the relay's own port (a
// server that sends from the port it serves on) costs a probe a second, not
// one a datagram. Used by one thread.
class LocalAddresses {
 public:
  static constexpr int64_t kFor = 1'000'000'000;  // ns an answer is kept

  bool isLocal(const UdpAddr& a, int64_t now);

 private:
  struct Known {
    UdpAddr host;  // port 0, IPv4-mapped addresses unmapped; none in a slot not yet used
    int64_t at = 0;
    bool local = false;
  };
  std::array<Known, 16> known{};
  size_t next = 0;  // the slot the next probe's answer takes
};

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
// broadcast addresses are read again as soon as its IPv4 addresses change
// (the kernel says so on a routing netlink socket), or, where that cannot
// be watched, once a second old. Used by one thread.
class SourceCheck {
 public:
  static constexpr int64_t kReadEvery = 1'000'000'000;  // ns, without a watch

  SourceCheck();

  // Whether `source` can be a single host, at monotonic time `now`.
  bool singleHost(const UdpAddr& source, int64_t now);
  // Whether this host's broadcast addresses changed since the last call:
  // a source found a single host before may not be one any more.
  bool changed(int64_t now);

 private:
  void readIfDue(int64_t now);

  UniqueFd watch;  // RTMGRP_IPV4_IFADDR; none where it cannot be opened
  bool due = true;
  bool moved = false;
  std::vector<in_addr_t> broadcasts;  // network order
  int64_t readAt = 0;
};

}  // namespace ferngate::net
