#include "net/host.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "net/fd.hpp"

namespace ferngate::net {

bool isLocalAddress(const UdpAddr& a) {
  const UdpAddr probe = a.unmapped().withPort(0);
  UniqueFd fd(::socket(probe.sockaddrPtr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return fd && ::bind(fd.get(), probe.sockaddrPtr(), probe.sockaddrLen()) == 0;
}

bool LocalAddresses::isLocal(const UdpAddr& a, int64_t now) {
  const UdpAddr host = a.unmapped().withPort(0);
  for (const Known& k : known) {
    if (k.host == host && now - k.at < kFor) return k.local;
  }
  Known& k = known[next];
  next = (next + 1) % known.size();
  k = {host, now, isLocalAddress(host)};
  return k.local;
}

std::optional<bool> deliversOtherHostsLocally(int family) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return std::nullopt;
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(family);
  if (::send(fd.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 32768> buf;
  bool found = false;
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (r->rtm_family != family || r->rtm_type != RTN_LOCAL || r->rtm_dst_len != 0) continue;
      uint32_t table = r->rtm_table;
      auto attrLen = static_cast<unsigned>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(r); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof table) {
          table = *static_cast<const uint32_t*>(RTA_DATA(a));
        }
      }
      found = found || table != RT_TABLE_LOCAL;
    }
  }
}

SourceCheck::SourceCheck()
    : watch(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE)) {
  sockaddr_nl groups{};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = RTMGRP_IPV4_IFADDR;
  if (watch &&
      ::bind(watch.get(), reinterpret_cast<const sockaddr*>(&groups), sizeof groups) != 0) {
    watch.reset();
  }
}

void SourceCheck::readIfDue(int64_t now) {
  if (watch) {
    // Any message is a change of addresses; a queue that overflowed
    // (ENOBUFS) lost some.
    std::array<char, 4096> buf;
    for (;;) {
      const ssize_t n = ::recv(watch.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        due = true;
      } else if (n < 0 && errno != EINTR) {
        break;
      } else if (n == 0) {
        break;
      }
    }
  } else if (now - readAt >= kReadEvery) {
    due = true;
  }
  if (!due) return;
  due = false;
  readAt = now;
  std::vector<in_addr_t> found;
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
        if (ntohl(mask) < 0xfffffffeU) found.push_back(addr | ~mask);
      }
      // ... and the one it names, if another. Elsewhere the same field can
      // hold a peer's address, or the interface's own.
      if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr &&
          i->ifa_broadaddr->sa_family == AF_INET) {
        found.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
      }
    }
    freeifaddrs(list);
  } else {
    due = true;  // tried again next time
    return;
  }
  std::ranges::sort(found);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found != broadcasts) {
    moved = true;
    broadcasts = std::move(found);
  }
}

bool SourceCheck::changed(int64_t now) {
  readIfDue(now);
  return std::exchange(moved, false);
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
  readIfDue(now);
  return !std::ranges::binary_search(broadcasts, v4);
}

}  // namespace ferngate::net
