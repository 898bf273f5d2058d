#include "net/udp_addr.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ferngate::net {

namespace {

bool isV4Mapped(const sockaddr_in6& a) {
  return IN6_IS_ADDR_V4MAPPED(&a.sin6_addr);
}

}  // namespace

UdpAddr UdpAddr::fromSockaddr(const sockaddr* sa, socklen_t len) {
  UdpAddr a;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    std::memcpy(&a.raw.v4, sa, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    std::memcpy(&a.raw.v6, sa, sizeof(sockaddr_in6));
  }
  return a;
}

UdpAddr UdpAddr::anyHost(uint16_t port) {
  UdpAddr a;
  a.raw.v4.sin_port = htons(port);
  return a;
}

int UdpAddr::family() const {
  if (raw.sa.sa_family == AF_INET6 && isV4Mapped(raw.v6)) return AF_INET;
  return raw.sa.sa_family;
}

bool UdpAddr::isUnspecified() const {
  switch (raw.sa.sa_family) {
    case AF_INET:
      return raw.v4.sin_addr.s_addr == htonl(INADDR_ANY);
    case AF_INET6:
      return IN6_IS_ADDR_UNSPECIFIED(&raw.v6.sin6_addr);
    default:
      return true;
  }
}

UdpAddr UdpAddr::unmapped() const {
  if (raw.sa.sa_family != AF_INET6 || !isV4Mapped(raw.v6)) return *this;
  UdpAddr a;
  a.raw.v4.sin_family = AF_INET;
  a.raw.v4.sin_port = raw.v6.sin6_port;
  std::memcpy(&a.raw.v4.sin_addr, &raw.v6.sin6_addr.s6_addr[12], 4);
  return a;
}

UdpAddr UdpAddr::inFamily(int to) const {
  if (to != AF_INET6 || raw.sa.sa_family != AF_INET) return unmapped();
  UdpAddr a;
  a.raw.v6.sin6_family = AF_INET6;
  a.raw.v6.sin6_port = raw.v4.sin_port;
  a.raw.v6.sin6_addr.s6_addr[10] = 0xff;
  a.raw.v6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&a.raw.v6.sin6_addr.s6_addr[12], &raw.v4.sin_addr, 4);
  return a;
}

socklen_t UdpAddr::sockaddrLen() const {
  return raw.sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

size_t UdpAddr::format(std::span<char, kMaxText> out, std::string_view zone) const {
  char* p = out.data();
  char* const end = p + out.size();
  switch (raw.sa.sa_family) {
    case AF_INET:
      ::inet_ntop(AF_INET, &raw.v4.sin_addr, p, INET_ADDRSTRLEN);
      p += std::strlen(p);
      break;
    case AF_INET6:
      if (isV4Mapped(raw.v6)) {
        ::inet_ntop(AF_INET, &raw.v6.sin6_addr.s6_addr[12], p, INET_ADDRSTRLEN);
        p += std::strlen(p);
        break;
      }
      *p++ = '[';
      ::inet_ntop(AF_INET6, &raw.v6.sin6_addr, p, INET6_ADDRSTRLEN);
      p += std::strlen(p);
      if (raw.v6.sin6_scope_id != 0) {
        *p++ = '%';
        if (!zone.empty() && zone.size() < IF_NAMESIZE) {
          p = std::copy(zone.begin(), zone.end(), p);
        } else if (if_indextoname(raw.v6.sin6_scope_id, p) != nullptr) {
          p += std::strlen(p);
        } else {
          p = std::to_chars(p, end, raw.v6.sin6_scope_id).ptr;
        }
      }
      *p++ = ']';
      break;
    default:
      break;
  }
  *p++ = ':';
  p = std::to_chars(p, end, port()).ptr;
  return static_cast<size_t>(p - out.data());
}

std::string zoneName(uint32_t index) {
  char name[IF_NAMESIZE];
  if (index == 0 || if_indextoname(index, name) == nullptr) return {};
  return name;
}

std::string UdpAddr::toString() const {
  char buf[kMaxText];
  return std::string(buf, format(buf));
}

bool UdpAddr::operator==(const UdpAddr& other) const {
  const UdpAddr a = unmapped(), b = other.unmapped();
  if (a.raw.sa.sa_family != b.raw.sa.sa_family || a.port() != b.port()) return false;
  switch (a.raw.sa.sa_family) {
    case AF_INET:
      return a.raw.v4.sin_addr.s_addr == b.raw.v4.sin_addr.s_addr;
    case AF_INET6:
      return std::memcmp(&a.raw.v6.sin6_addr, &b.raw.v6.sin6_addr, sizeof(in6_addr)) == 0 &&
             a.raw.v6.sin6_scope_id == b.raw.v6.sin6_scope_id;
    default:
      return true;
  }
}

}  // namespace ferngate::net
