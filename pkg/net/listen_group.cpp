// The listening group of a relay's shards, and how it tells whether any
// socket but its own is on its address.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/udp.hpp"

namespace ferngate::net {

namespace {

// An address as /proc/net/udp{,6} writes it: hex words in host order, a
// colon, the port in hex.
struct ProcEntry {
  bool six = false;
  std::array<uint32_t, 4> words{};
  uint16_t port = 0;
  unsigned long inode = 0;
};

bool parseLine(const std::string& line, bool six, ProcEntry& e) {
  char local[64];
  unsigned port = 0;
  unsigned long inode = 0;
  // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
  if (std::sscanf(line.c_str(), " %*u: %63[0-9A-Fa-f]:%x %*s %*x %*s %*s %*s %*u %*u %lu", local,
                  &port, &inode) != 3) {
    return false;
  }
  const size_t words = six ? 4 : 1;
  if (std::strlen(local) != 8 * words) return false;
  for (size_t i = 0; i < words; ++i) {
    e.words[i] = static_cast<uint32_t>(std::stoul(std::string(local + 8 * i, 8), nullptr, 16));
  }
  e.six = six;
  e.port = static_cast<uint16_t>(port);
  e.inode = inode;
  return true;
}

// The entry's address as a UdpAddr on `port`: the words are the address's
// bytes as the kernel holds them, read as host-order numbers.
UdpAddr addressOf(const ProcEntry& e) {
  if (!e.six) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, &e.words[0], 4);
    sa.sin_port = htons(e.port);
    return UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  std::memcpy(&sa.sin6_addr, e.words.data(), 16);
  sa.sin6_port = htons(e.port);
  return UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// The UDP sockets of this network namespace bound to `port`, as the
// kernel's socket diagnostics list them (udp_diag): it picks them by port
// itself, so this costs microseconds where /proc/net/udp, which formats
// every UDP socket of the host, costs hundreds of milliseconds with tens of
// thousands of sessions. Nothing where the kernel has no udp_diag.
std::optional<std::vector<ProcEntry>> diagnosedAt(uint16_t port) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  timeval wait{1, 0};  // the kernel answers at once; never hang on it
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::vector<ProcEntry> found;
  for (const int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_UDP;
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = htons(port);
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(nl.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
      return std::nullopt;
    }
    alignas(nlmsghdr) std::array<char, 32768> buf;
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(nl.get(), buf.data(), buf.size(), 0);
      if (n <= 0) return std::nullopt;
      // As NLMSG_OK and NLMSG_NEXT walk it, without their mix of signed and
      // unsigned.
      const auto got = static_cast<size_t>(n);
      for (size_t at = 0; at + sizeof(nlmsghdr) <= got;) {
        const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + at);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at) break;
        at += NLMSG_ALIGN(h->nlmsg_len);
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          continue;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        ProcEntry e;
        e.six = m->idiag_family == AF_INET6;
        std::memcpy(e.words.data(), m->id.idiag_src, e.six ? 16 : 4);
        e.port = ntohs(m->id.idiag_sport);
        e.inode = m->idiag_inode;
        if (e.port == port) found.push_back(e);
      }
    }
  }
  return found;
}

// The same from /proc/self/net/udp{,6}: the process's own view, which a
// /proc limited to processes still has.
std::vector<ProcEntry> listedAt(uint16_t port) {
  std::vector<ProcEntry> found;
  for (const bool six : {false, true}) {
    std::ifstream in(six ? "/proc/self/net/udp6" : "/proc/self/net/udp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      ProcEntry e;
      if (parseLine(line, six, e) && e.port == port) found.push_back(e);
    }
  }
  return found;
}

}  // namespace

size_t othersBoundTo(const UdpAddr& local, const std::vector<int>& ours) {
  std::set<unsigned long> inodes;
  for (int fd : ours) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) inodes.insert(st.st_ino);
  }
  const UdpAddr mine = local.unmapped().withPort(0);
  size_t others = 0;
  auto bound = diagnosedAt(local.port());
  if (!bound) bound = listedAt(local.port());
  for (const ProcEntry& e : *bound) {
    if (inodes.contains(e.inode)) continue;
    const UdpAddr theirs = addressOf(e).unmapped().withPort(0);
    if (theirs.isUnspecified() || mine.isUnspecified() || theirs == mine) ++others;
  }
  return others;
}

Result<std::vector<UdpSocket>> UdpSocket::listenGroup(const UdpAddr& laddr, size_t count,
                                                      const SteeringKey& key) {
  std::vector<UdpSocket> group;
  if (count <= 1) {
    auto one = listen(laddr);
    if (!one) return std::unexpected(std::move(one.error()));
    group.push_back(std::move(*one));
    return group;
  }
  // The first socket makes the group with the program already attached, so
  // no datagram is ever steered without it. While the rest join, one whose
  // socket is not bound yet goes to one of those that are, by the kernel's
  // own hash, which moves a source only upwards as sockets join: what the
  // first sockets hold of another's clients is always older than what that
  // one holds, and the relay hands it on in that order.
  UdpAddr at = laddr;
  for (size_t i = 0; i < count; ++i) {
    auto conn = bindListener(at, true, i == 0 ? &key : nullptr, static_cast<uint32_t>(count));
    if (!conn) return std::unexpected(std::move(conn.error()));
    // Port 0: the rest join the port the system chose for the first.
    if (i == 0) at = laddr.withPort(conn->localAddr().port());
    group.push_back(std::move(*conn));
  }
  // A socket that joins with SO_REUSEPORT does not fail where another
  // group of this user holds the address: it joins that group. So the
  // address must be shown to be this group's alone.
  std::vector<int> fds;
  for (const auto& s : group) fds.push_back(s.fd());
  if (laddr.port() != 0 && othersBoundTo(group.front().localAddr(), fds) > 0) {
    return std::unexpected(
        socketError("listen", &laddr, nullptr, "bind: " + errnoMessage(EADDRINUSE), EADDRINUSE));
  }
  return group;
}

Result<std::vector<UdpSocket>> UdpSocket::adoptGroup(std::vector<UniqueFd> fds,
                                                     const UdpAddr& laddr, const SteeringKey& key,
                                                     size_t steered) {
  auto notOurs = [&](const std::string& why) {
    return std::unexpected(socketError("listen", &laddr, nullptr, why));
  };
  std::vector<UdpSocket> group;
  for (auto& fd : fds) {
    int type = 0;
    socklen_t len = sizeof type;
    sockaddr_in6 sa{};
    socklen_t saLen = sizeof sa;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &saLen) != 0 ||
        (sa.sin6_family != AF_INET && sa.sin6_family != AF_INET6)) {
      return notOurs("a socket handed over is not a UDP socket");
    }
    const UdpAddr bound = UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), saLen);
    const bool sameHost = laddr.isUnspecified()
                              ? bound.isUnspecified()
                              : bound.unmapped().withPort(0) == laddr.unmapped().withPort(0);
    if (!sameHost || (laddr.port() != 0 && bound.port() != laddr.port())) {
      return notOurs("a socket handed over is bound to " + bound.toString());
    }
    group.push_back(UdpSocket(std::move(fd), bound, UdpAddr{}, laddr.isUnspecified()));
  }
  if (group.size() > 1) {
    // A program with the new key replaces the group's: from here on each
    // client goes to the socket that steer() picks; what the sockets hold
    // already was steered by the old one.
    if (auto attached = attachSteering(group.front().fd(), key,
                                       static_cast<uint32_t>(std::min(steered, group.size())));
        !attached) {
      return notOurs(attached.error().text());
    }
    std::vector<int> ours;
    for (const auto& s : group) ours.push_back(s.fd());
    if (othersBoundTo(group.front().localAddr(), ours) > 0) {
      return notOurs("bind: " + errnoMessage(EADDRINUSE));
    }
  }
  return group;
}

Result<void> UdpSocket::growGroup(std::vector<UdpSocket>& group, const UdpAddr& laddr, size_t count,
                                  const SteeringKey& key) {
  if (group.empty() || group.size() >= count) return {};
  const UdpAddr at = laddr.withPort(group.front().localAddr().port());
  int reuse = 0;
  socklen_t len = sizeof reuse;
  if (::getsockopt(group.front().fd(), SOL_SOCKET, SO_REUSEPORT, &reuse, &len) != 0) {
    return std::unexpected(Error::onSocket("listen", &at, nullptr, "getsockopt", errno));
  }
  // The kernel makes the group of a socket bound alone when the first
  // socket joins it, provided it has the option by then.
  auto setReuse = [&](int value) {
    return ::setsockopt(group.front().fd(), SOL_SOCKET, SO_REUSEPORT, &value, sizeof value) == 0;
  };
  if (reuse == 0 && !setReuse(1)) {
    return std::unexpected(Error::onSocket("listen", &at, nullptr, "setsockopt", errno));
  }
  std::vector<UdpSocket> added;
  auto undo = [&](Error e) -> Result<void> {
    // Those added leave last first, and take no datagram: the program in
    // place steers none to them.
    while (!added.empty()) added.pop_back();
    if (reuse == 0) setReuse(0);
    return std::unexpected(std::move(e));
  };
  for (size_t i = group.size(); i < count; ++i) {
    auto conn = bindListener(at, true, nullptr, 0);
    if (!conn) return undo(std::move(conn.error()));
    added.push_back(std::move(*conn));
    // A group made just now has no program yet, and the kernel's own hash
    // spreads over both sockets: from here on, until all have joined,
    // everything goes to the first, as before. What came to the second
    // meanwhile is relayed by its shard.
    if (reuse == 0 && added.size() == 1) {
      if (auto attached = attachSteering(group.front().fd(), key, 1); !attached) {
        return undo(socketError("listen", &at, nullptr, attached.error().text()));
      }
    }
  }
  std::vector<int> ours;
  for (const auto& s : group) ours.push_back(s.fd());
  for (const auto& s : added) ours.push_back(s.fd());
  if (othersBoundTo(group.front().localAddr(), ours) > 0) {
    return undo(
        socketError("listen", &at, nullptr, "bind: " + errnoMessage(EADDRINUSE), EADDRINUSE));
  }
  if (auto attached = attachSteering(group.front().fd(), key, static_cast<uint32_t>(count));
      !attached) {
    return undo(socketError("listen", &at, nullptr, attached.error().text()));
  }
  for (auto& s : added) group.push_back(std::move(s));
  return {};
}

}  // namespace ferngate::net
