#include "net/udp.hpp"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <utility>

namespace ferngate::net {

Error socketError(const char* op, const UdpAddr* local, const UdpAddr* remote,
                  std::string_view reason, int code, const char* network) {
  return Error::onSocket(op, local, remote, nullptr, code, std::string(reason), network);
}

namespace {

// "OP udp [LOCAL][->REMOTE | REMOTE]: SYSCALL: message"
Error opError(const char* op, const UdpAddr* local, const UdpAddr* remote, const char* syscall,
              int err) {
  return Error::onSocket(op, local, remote, syscall, err);
}

UdpAddr sockName(int fd, const UdpAddr& fallback) {
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fallback;
  return UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), len);
}

constexpr int kListenReceiveBuffer = 4 << 20;
constexpr int kListenSendBuffer = 4 << 20;

bool setInt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

Result<UdpSocket> UdpSocket::listen(const UdpAddr& laddr) {
  return bindListener(laddr, false, nullptr, 0);
}

Result<UdpSocket> UdpSocket::bindListener(const UdpAddr& laddr, bool reusePort,
                                          const SteeringKey* steering, uint32_t sockets) {
  auto failWith = [&](const char* syscall, int err) {
    return std::unexpected(opError("listen", &laddr, nullptr, syscall, err));
  };
  sockaddr_in6 bindAddr{};
  socklen_t bindLen = 0;
  UniqueFd fd;
  const bool wildcard = laddr.isUnspecified();
  if (wildcard) {
    // One dual-stack socket serves both families. A host with several
    // addresses would answer from whichever one routing picks; learning each
    // datagram's destination lets answers leave from the address the client
    // sent to, as clients with connected sockets require.
    fd.reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd) {
      if (!setInt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0) ||
          !setInt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)) {
        return failWith("setsockopt", errno);
      }
      bindAddr.sin6_family = AF_INET6;
      bindAddr.sin6_addr = in6addr_any;
      bindAddr.sin6_port = htons(laddr.port());
      bindLen = sizeof(sockaddr_in6);
    } else if (errno == EAFNOSUPPORT) {
      fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (fd && !setInt(fd.get(), IPPROTO_IP, IP_PKTINFO, 1)) return failWith("setsockopt", errno);
      auto* v4 = reinterpret_cast<sockaddr_in*>(&bindAddr);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_ANY);
      v4->sin_port = htons(laddr.port());
      bindLen = sizeof(sockaddr_in);
    }
  } else {
    fd.reset(::socket(laddr.sockaddrPtr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::memcpy(&bindAddr, laddr.sockaddrPtr(), laddr.sockaddrLen());
    bindLen = laddr.sockaddrLen();
  }
  if (!fd) return failWith("socket", errno);
  if (!setInt(fd.get(), SOL_SOCKET, SO_BROADCAST, 1)) return failWith("setsockopt", errno);
  // One socket takes every client's datagrams, and creating a session holds
  // up the loop that drains it: room for bursts keeps them from being
  // dropped. The kernel caps this at net.core.rmem_max; a smaller buffer is
  // no reason to fail.
  setInt(fd.get(), SOL_SOCKET, SO_RCVBUF, kListenReceiveBuffer);
  // Sends never wait (MSG_DONTWAIT): an answer that finds the buffer full is
  // dropped. A datagram stays charged to the buffer until it leaves the host,
  // also while it waits for a slow link or for a neighbour that never
  // answers, so room here is what lets such clients not crowd out the rest.
  // Capped at net.core.wmem_max, like the receive buffer.
  setInt(fd.get(), SOL_SOCKET, SO_SNDBUF, kListenSendBuffer);
  // Each datagram then carries the count of those the kernel dropped for a
  // full receive queue (a counter only; a kernel without it is no reason to fail).
  setInt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, 1);
  if (reusePort && !setInt(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1)) {
    return failWith("setsockopt", errno);
  }
  // Attached before the bind, the program makes the group: it steers the
  // first datagram the socket can receive.
  if (steering != nullptr) {
    if (auto attached = attachSteering(fd.get(), *steering, sockets); !attached) {
      return failWith("setsockopt", attached.error().code);
    }
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bindAddr), bindLen) != 0) {
    return failWith("bind", errno);
  }
  const UdpAddr local = sockName(fd.get(), laddr);
  return UdpSocket(std::move(fd), local, UdpAddr{}, wildcard);
}

namespace {

// Where dial() connects for `raddr`: with no host, the local system, as the
// unspecified IPv4 address means to connect().
UdpAddr dialTarget(const UdpAddr& raddr) {
  if (raddr.hasHost()) return raddr;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  v4.sin_port = htons(raddr.port());
  return UdpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
}

}  // namespace

namespace {

// The option that lets a socket of `family` bind another host's address.
std::pair<int, int> transparentOption(int family) {
  return family == AF_INET6 ? std::pair{SOL_IPV6, IPV6_TRANSPARENT}
                            : std::pair{SOL_IP, IP_TRANSPARENT};
}

}  // namespace

Result<void> UdpSocket::probeTransparent(int family) {
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(Error::ofCall("socket", errno));
  const auto [level, name] = transparentOption(family);
  if (!setInt(fd.get(), level, name, 1)) return std::unexpected(Error::ofCall("setsockopt", errno));
  return {};
}

namespace {

// A socket for a session, unbound; the call that failed and its error
// where it cannot be made.
std::expected<UniqueFd, std::pair<const char*, int>> dialSocket(int family) {
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::pair{"socket", errno});
  if (!setInt(fd.get(), SOL_SOCKET, SO_BROADCAST, 1)) {
    return std::unexpected(std::pair{"setsockopt", errno});
  }
  setInt(fd.get(), SOL_SOCKET, SO_RCVBUF, kDialReceiveBuffer);  // capped, never refused
  setInt(fd.get(), SOL_SOCKET, SO_RXQ_OVFL, 1);
  return fd;
}

// Binds `fd`, a socket of `family`, to `port` of every address of its
// family; port 0: one the system picks.
bool bindAnyHost(int fd, int family, uint16_t port) {
  sockaddr_in6 any{};  // sin_port lies where sin6_port does, and 0.0.0.0 is zeros
  any.sin6_family = static_cast<sa_family_t>(family);
  any.sin6_port = htons(port);
  const socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&any), len) == 0;
}

}  // namespace

Result<UdpSocket> UdpSocket::dial(const UdpAddr& raddr, ListenerChain avoid) {
  if (avoid.mask == 0) return dialFrom(raddr, UdpAddr{});
  auto failWith = [&](const char* syscall, int err) {
    return std::unexpected(opError("dial", nullptr, &raddr, syscall, err));
  };
  const UdpAddr target = dialTarget(raddr);
  const int family = target.sockaddrPtr()->sa_family;
  // A port of the chain stays bound while the next is picked, so that the
  // system cannot pick it again; a table of at least 128 chains leaves the
  // chain one port in 128, so a few held are enough. They are let go on
  // return: a socket that leaves the table, unlike one that moves in it,
  // leaves every lookup on its way.
  std::array<UniqueFd, 8> held;
  for (size_t tries = 0;; ++tries) {
    auto opened = dialSocket(family);
    if (!opened) return failWith(opened.error().first, opened.error().second);
    UniqueFd fd = std::move(*opened);
    if (!bindAnyHost(fd.get(), family, 0)) return failWith("bind", errno);
    if (!avoid.holds(sockName(fd.get(), UdpAddr{}).port())) {
      if (::connect(fd.get(), target.sockaddrPtr(), target.sockaddrLen()) != 0) {
        return failWith("connect", errno);
      }
      const UdpAddr local = sockName(fd.get(), UdpAddr{});
      return UdpSocket(std::move(fd), local, raddr, false);
    }
    if (tries == held.size()) return failWith("bind", EADDRNOTAVAIL);
    held[tries] = std::move(fd);
  }
}

Result<UdpSocket> UdpSocket::dialOnPort(const UdpAddr& raddr, uint16_t port) {
  auto failWith = [&](const char* syscall, int err) {
    return std::unexpected(opError("dial", nullptr, &raddr, syscall, err));
  };
  const UdpAddr target = dialTarget(raddr);
  const int family = target.sockaddrPtr()->sa_family;
  auto opened = dialSocket(family);
  if (!opened) return failWith(opened.error().first, opened.error().second);
  UniqueFd fd = std::move(*opened);
  if (!bindAnyHost(fd.get(), family, port)) return failWith("bind", errno);
  if (::connect(fd.get(), target.sockaddrPtr(), target.sockaddrLen()) != 0) {
    return failWith("connect", errno);
  }
  const UdpAddr local = sockName(fd.get(), UdpAddr{});
  return UdpSocket(std::move(fd), local, raddr, false);
}

ListenerChain listenerChain(uint16_t port) {
  // The least table the kernel makes (its own least and a namespace's),
  // and the most.
  constexpr long kLeast = 128, kMost = 65536;
  long size = kLeast;
  if (std::ifstream in("/proc/sys/net/ipv4/udp_hash_entries"); in >> size) {
    size = size < 0 ? -size : size;
  }
  if (size < kLeast || size > kMost || (size & (size - 1)) != 0) size = kLeast;
  return {port, static_cast<uint16_t>(size - 1)};
}

Result<UdpSocket> UdpSocket::dialFrom(const UdpAddr& raddr, const UdpAddr& source) {
  const bool transparent = source.hasHost();
  const UdpAddr from = source.unmapped();
  auto failWith = [&](const char* syscall, int err) {
    return std::unexpected(opError("dial", transparent ? &from : nullptr, &raddr, syscall, err));
  };
  sockaddr_in6 to{};
  const UdpAddr target = dialTarget(raddr);
  const socklen_t toLen = target.sockaddrLen();
  std::memcpy(&to, target.sockaddrPtr(), toLen);
  const int family = reinterpret_cast<sockaddr*>(&to)->sa_family;
  if (transparent && from.sockaddrPtr()->sa_family != family) {
    return std::unexpected(socketError("dial", &from, &raddr,
                                       family == AF_INET ? "the client is IPv6, the target IPv4"
                                                         : "the client is IPv4, the target IPv6",
                                       EAFNOSUPPORT));
  }
  auto opened = dialSocket(family);
  if (!opened) return failWith(opened.error().first, opened.error().second);
  UniqueFd fd = std::move(*opened);
  if (transparent) {
    const auto [level, name] = transparentOption(family);
    if (!setInt(fd.get(), level, name, 1)) return failWith("setsockopt", errno);
    if (::bind(fd.get(), from.sockaddrPtr(), from.sockaddrLen()) != 0) {
      return failWith("bind", errno);
    }
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), toLen) != 0) {
    return failWith("connect", errno);
  }
  const UdpAddr local = sockName(fd.get(), UdpAddr{});
  return UdpSocket(std::move(fd), local, raddr, false);
}

namespace {

bool isUdpSocket(int fd) {
  auto option = [&](int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, name, &value, &len) == 0 ? value : -1;
  };
  return option(SO_TYPE) == SOCK_DGRAM && option(SO_PROTOCOL) == IPPROTO_UDP;
}

}  // namespace

std::optional<UdpAddr> UdpSocket::boundAddress(int fd) {
  if (!isUdpSocket(fd)) return std::nullopt;
  return sockName(fd, UdpAddr{});
}

Result<UdpSocket> UdpSocket::adoptDialed(UniqueFd fd, const UdpAddr& raddr,
                                         std::optional<UdpAddr> bound) {
  sockaddr_in6 peer{};
  socklen_t peerLen = sizeof peer;
  const bool dialed =
      (bound || isUdpSocket(fd.get())) &&
      ::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
      UdpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&peer), peerLen) == dialTarget(raddr);
  if (!dialed) {
    return std::unexpected(
        socketError("dial", nullptr, &raddr, "a socket handed over is not connected here"));
  }
  if (!bound) bound = sockName(fd.get(), UdpAddr{});
  return UdpSocket(std::move(fd), *bound, raddr, false);
}

Error UdpSocket::error(const char* op, const char* syscall, int err, const UdpAddr* to) const {
  return opError(op, &local, to, syscall, err);
}

namespace {

// Room for one packet-info control message of either family.
constexpr size_t kControlSpace = CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo))
                                     ? CMSG_SPACE(sizeof(in6_pktinfo))
                                     : CMSG_SPACE(sizeof(in_pktinfo));
// And for the drop count and the arrival stamp that follow it.
constexpr size_t kReceiveControlSpace =
    kControlSpace + CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(timespec));

// Fills `c` with one control message; returns the space it takes.
template <class T>
size_t putControl(cmsghdr* c, int level, int type, const T& data) {
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof data);
  std::memcpy(CMSG_DATA(c), &data, sizeof data);
  return CMSG_SPACE(sizeof data);
}

// The destination address (on a wildcard listener) and the drop count that
// came with a datagram, and whether it was cut.
UdpAddr readControl(msghdr& msg, ReadInfo* info) {
  UdpAddr dst;
  if (info != nullptr) info->cut = (msg.msg_flags & MSG_TRUNC) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      uint32_t dropped = 0;
      std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
      if (info != nullptr) info->dropped = dropped;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      if (info != nullptr) info->stamp = at.tv_sec * 1'000'000'000LL + at.tv_nsec;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      if (info != nullptr) info->ifindex = pi.ipi6_ifindex;
      sa.sin6_addr = pi.ipi6_addr;  // IPv4-mapped for IPv4 clients: kept so
      dst = UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      if (info != nullptr) info->ifindex = static_cast<uint32_t>(pi.ipi_ifindex);
      sa.sin_addr = pi.ipi_spec_dst;  // the local address to answer from
      dst = UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
  }
  return dst;
}

}  // namespace

Result<std::optional<size_t>> UdpSocket::receiveFrom(std::span<std::byte> buf, UdpAddr& from,
                                                     UdpAddr* dst, ReadInfo* info,
                                                     int flags) const {
  sockaddr_in6 sa{};
  alignas(cmsghdr) char control[kReceiveControlSpace];
  iovec iov{buf.data(), buf.size()};
  for (;;) {
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock.get(), &msg, flags);
    if (n >= 0) {
      from = UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), msg.msg_namelen);
      const UdpAddr to = readControl(msg, info);
      if (dst != nullptr) *dst = pktinfo ? to : UdpAddr{};
      return static_cast<size_t>(n);
    }
    if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return std::nullopt;
    }
    if (errno != EINTR) return std::unexpected(error("read", "recvmsg", errno, nullptr));
  }
}

struct ReceiveBatch::Slot {
  sockaddr_in6 name;
  alignas(cmsghdr) char control[kReceiveControlSpace];
  iovec iov;
};

ReceiveBatch::ReceiveBatch(size_t bufferSize)
    : storage(kCount * bufferSize), bufferSize(bufferSize), slots(kCount) {}

ReceiveBatch::~ReceiveBatch() = default;

Result<size_t> UdpSocket::readBatch(ReceiveBatch& batch, size_t most) const {
  std::array<mmsghdr, ReceiveBatch::kCount> msgs{};
  most = std::min(most, ReceiveBatch::kCount);
  for (size_t i = 0; i < most; ++i) {
    ReceiveBatch::Slot& slot = batch.slots[i];
    slot.iov = {batch.storage.data() + i * batch.bufferSize, batch.bufferSize};
    msghdr& msg = msgs[i].msg_hdr;
    msg.msg_name = &slot.name;
    msg.msg_namelen = sizeof slot.name;
    msg.msg_iov = &slot.iov;
    msg.msg_iovlen = 1;
    msg.msg_control = slot.control;
    msg.msg_controllen = sizeof slot.control;
  }
  batch.count = 0;
  int n = 0;
  for (;;) {
    n = ::recvmmsg(sock.get(), msgs.data(), static_cast<unsigned>(most), MSG_DONTWAIT, nullptr);
    if (n >= 0) break;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // Named as the single reads name theirs, which operators know.
    if (errno != EINTR) {
      const bool connected = remote.hasHost();
      return std::unexpected(
          error("read", connected ? "recv" : "recvmsg", errno, connected ? &remote : nullptr));
    }
  }
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    msghdr& msg = msgs[i].msg_hdr;
    ReceiveBatch::Datagram& d = batch.got[i];
    d.info = ReadInfo{};
    d.from =
        UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&batch.slots[i].name), msg.msg_namelen);
    const UdpAddr to = readControl(msg, &d.info);
    d.dst = pktinfo ? to : UdpAddr{};
    d.payload = {batch.storage.data() + i * batch.bufferSize, msgs[i].msg_len};
  }
  batch.count = static_cast<size_t>(n);
  return batch.count;
}

Result<size_t> UdpSocket::readFrom(std::span<std::byte> buf, UdpAddr& from, UdpAddr* dst,
                                   ReadInfo* info) const {
  auto n = receiveFrom(buf, from, dst, info, 0);
  if (!n) return std::unexpected(std::move(n.error()));
  return **n;  // a blocking read always has a datagram
}

Result<std::optional<size_t>> UdpSocket::readFromIfAny(std::span<std::byte> buf, UdpAddr& from,
                                                       UdpAddr* dst, ReadInfo* info) const {
  return receiveFrom(buf, from, dst, info, MSG_DONTWAIT);
}

Result<void> UdpSocket::writeTo(std::span<const std::byte> buf, const UdpAddr& to,
                                const UdpAddr& src) const {
  if (pktinfo && src.hasHost()) {
    alignas(cmsghdr) char control[kControlSpace] = {};
    iovec iov{const_cast<std::byte*>(buf.data()), buf.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.sockaddrPtr());
    msg.msg_namelen = to.sockaddrLen();
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    auto* c = reinterpret_cast<cmsghdr*>(control);
    if (src.sockaddrPtr()->sa_family == AF_INET6) {
      in6_pktinfo info{};
      info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(src.sockaddrPtr())->sin6_addr;
      msg.msg_controllen = putControl(c, IPPROTO_IPV6, IPV6_PKTINFO, info);
    } else {
      in_pktinfo info{};
      info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(src.sockaddrPtr())->sin_addr;
      msg.msg_controllen = putControl(c, IPPROTO_IP, IP_PKTINFO, info);
    }
    for (;;) {
      if (::sendmsg(sock.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return {};
      if (errno == EINTR) continue;
      // A datagram sent to a broadcast or multicast address cannot be
      // answered from it; let routing pick the source instead.
      if (errno == EINVAL) break;
      return std::unexpected(error("write", "sendmsg", errno, &to));
    }
  }
  for (;;) {
    const ssize_t n = ::sendto(sock.get(), buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                               to.sockaddrPtr(), to.sockaddrLen());
    if (n >= 0) return {};
    if (errno != EINTR) return std::unexpected(error("write", "sendto", errno, &to));
  }
}

Result<void> UdpSocket::stampArrivals() const {
  if (!setInt(sock.get(), SOL_SOCKET, SO_TIMESTAMPNS, 1)) {
    return std::unexpected(error("listen", "setsockopt", errno, nullptr));
  }
  return {};
}

Result<void> UdpSocket::write(std::span<const std::byte> buf) const {
  for (;;) {
    const ssize_t n = ::send(sock.get(), buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {};
    if (errno != EINTR) return std::unexpected(error("write", "send", errno, &remote));
  }
}

Result<void> UdpSocket::write(std::span<const std::byte> prefix,
                              std::span<const std::byte> buf) const {
  iovec iov[2] = {{const_cast<std::byte*>(prefix.data()), prefix.size()},
                  {const_cast<std::byte*>(buf.data()), buf.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  for (;;) {
    if (::sendmsg(sock.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return {};
    if (errno != EINTR) return std::unexpected(error("write", "send", errno, &remote));
  }
}

namespace {

// One of the kernel's memory figures for socket `fd` (SO_MEMINFO, an
// SK_MEMINFO_ index); 0 where it cannot tell.
uint32_t memInfo(int fd, size_t field) {
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 || len <= field * sizeof(uint32_t)) {
    return 0;
  }
  return mem[field];
}

}  // namespace

uint32_t UdpSocket::kernelDrops() const {
  return memInfo(sock.get(), SK_MEMINFO_DROPS);
}

size_t UdpSocket::queuedBytes() const {
  return memInfo(sock.get(), SK_MEMINFO_RMEM_ALLOC);
}

void UdpSocket::shutdown() const {
  ::shutdown(sock.get(), SHUT_RDWR);
}

}  // namespace ferngate::net
