// UDP addresses: an IPv4 or IPv6 address (with an optional IPv6 zone) and a
// port, or a bare port with no host ("any local address"). Held by value.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>  // offsetof
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ferngate::net {

class UdpAddr {
 public:
  // Longest text form: "[" IPv6 "%" zone "]:" port, with room to spare.
  static constexpr size_t kMaxText = 96;

  UdpAddr() { raw.v6 = {}; }  // the largest member: all of it zero

  // A copy of a socket address as the system handed it over, IPv4-mapped
  // IPv6 addresses included (replies must go back in the sender's form).
  static UdpAddr fromSockaddr(const sockaddr* sa, socklen_t len);
  // An address with no host, as resolved from ":PORT".
  static UdpAddr anyHost(uint16_t port);

  bool hasHost() const { return raw.sa.sa_family != AF_UNSPEC; }
  // AF_INET, AF_INET6 or, without a host, AF_UNSPEC. An IPv4-mapped IPv6
  // address counts as AF_INET.
  int family() const;
  uint16_t port() const { return ntohs(raw.v4.sin_port); }
  // No host, 0.0.0.0 or [::].
  bool isUnspecified() const;
  uint32_t scopeId() const { return raw.sa.sa_family == AF_INET6 ? raw.v6.sin6_scope_id : 0; }

  // The same address with another port.
  UdpAddr withPort(uint16_t port) const {
    UdpAddr a = *this;
    a.raw.v4.sin_port = htons(port);  // at the same offset in every family
    return a;
  }
  // The same address with an IPv4-mapped IPv6 address turned into IPv4.
  UdpAddr unmapped() const;
  // The same address as a socket of `family` reports it: IPv4 as
  // IPv4-mapped IPv6 for AF_INET6, and the other way.
  UdpAddr inFamily(int family) const;

  // The stored socket address; only meaningful with a host.
  const sockaddr* sockaddrPtr() const { return &raw.sa; }
  socklen_t sockaddrLen() const;

  // Writes the text form into `out` (at least kMaxText bytes) and returns its
  // length. IPv4 in dotted decimal (IPv4-mapped addresses too), IPv6 as
  // "[addr]" or "[addr%zone]", then ":port"; without a host just ":port".
  // Allocates nothing. The zone's name is asked of the system (a socket and
  // an ioctl) unless `zone` gives it; the number stands in for a name the
  // system cannot tell.
  size_t format(std::span<char, kMaxText> out, std::string_view zone = {}) const;
  std::string toString() const;

  // Equal when family, address, zone and port are equal (an IPv4-mapped
  // address equals its IPv4 form).
  bool operator==(const UdpAddr& other) const;

 private:
  union Raw {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } raw;
};

// port() and withPort() read and write the port through the IPv4 member
// whatever the family: it sits at the same offset in both.
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
static_assert(offsetof(sockaddr_in, sin_family) == offsetof(sockaddr_in6, sin6_family));

// The name of the network interface with this index, or "" when the system
// cannot tell (no such interface, or no descriptor free to ask with).
std::string zoneName(uint32_t index);

}  // namespace ferngate::net
