#include "net/host.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/fd.hpp"

namespace ferngate::net {

bool isLocalAddress(const UdpAddr& a) {
  const UdpAddr probe = a.unmapped().withPort(0);
  UniqueFd fd(::socket(probe.sockaddrPtr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return fd && ::bind(fd.get(), probe.sockaddrPtr(), probe.sockaddrLen()) == 0;
}

bool SourceCheck::singleHost(const UdpAddr& source, int64_t now) {
  const UdpAddr a = source.unmapped();
  if (!a.hasHost()) return false;
  if (a.family() == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a.sockaddrPtr())->sin6_addr;
    return !IN6_IS_ADDR_MULTICAST(&v6) && !IN6_IS_ADDR_UNSPECIFIED(&v6);
  }
  const in_addr_t v4 = reinterpret_cast<const sockaddr_in*>(a.sockaddrPtr())->sin_addr.s_addr;
  const uint32_t host = ntohl(v4);
  // 0.0.0.0/8 is "this network", never a sender; 224/4 is multicast.
  if ((host >> 24) == 0 || IN_MULTICAST(host) || host == INADDR_BROADCAST) return false;
  if (now - readAt >= kReadEvery) {
    readAt = now;
    broadcasts.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        // The subnet's broadcast address, whether or not the interface
        // names one (a loopback does not) ...
        const in_addr_t addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET) {
          const in_addr_t mask =
              reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
          if (ntohl(mask) < 0xfffffffeU) broadcasts.push_back(addr | ~mask);
        }
        // ... and the one it names, if another. Elsewhere the same field can
        // hold a peer's address, or the interface's own.
        if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr &&
            i->ifa_broadaddr->sa_family == AF_INET) {
          broadcasts.push_back(
              reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
        }
      }
      freeifaddrs(list);
    }
  }
  return std::find(broadcasts.begin(), broadcasts.end(), v4) == broadcasts.end();
}

}  // namespace ferngate::net
