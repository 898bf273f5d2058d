// UDP sockets with errors as values. Every error text has the form
//   OP udp [LOCAL][->REMOTE | REMOTE]: SYSCALL: message
// for example "read udp 127.0.0.1:41234->127.0.0.1:9999: recv: connection
// refused" or "listen udp :9000: bind: address already in use". EINTR is
// retried inside; a zero-length datagram is a datagram like any other.
// Sends never wait: one that finds the socket's send buffer full fails at
// once with EAGAIN (isFullBuffer), and its datagram is not sent.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "net/addr.hpp"
#include "net/error.hpp"
#include "net/fd.hpp"
#include "net/host.hpp"
#include "net/steering.hpp"

namespace ferngate::net {

// An error in the form above: "OP udp [LOCAL][->REMOTE | REMOTE]: REASON",
// with `code` the errno behind it (0 for none).
Error socketError(const char* op, const UdpAddr* local, const UdpAddr* remote,
                  std::string_view reason, int code = 0, const char* network = "udp");

// Whether a send failed only because the buffer had no room for it now: the
// datagram is dropped, and the socket is fine.
inline bool isFullBuffer(const Error& e) {
  return e.code == EAGAIN || e.code == EWOULDBLOCK || e.code == ENOBUFS;
}

// What came with a received datagram besides its bytes.
struct ReadInfo {
  bool cut = false;      // it was longer than the buffer, and cut to it
  uint32_t dropped = 0;  // datagrams the kernel dropped so far for a full receive queue
  uint32_t ifindex = 0;  // the interface it came in on, where `dst` is told (else 0)
  int64_t stamp = 0;     // its arrival (CLOCK_REALTIME ns), where stampArrivals() asked (else 0)
};

// Datagrams received in one call: up to kCount of them, each with what
// readFrom() tells of one. Its buffers are allocated once, so reading into
// it allocates nothing. What it holds is valid until the next read into it.
class ReceiveBatch {
 public:
  static constexpr size_t kCount = 32;
  struct Datagram {
    std::span<const std::byte> payload;
    UdpAddr from;
    UdpAddr dst;  // as readFrom's `dst`
    ReadInfo info;
  };
  // Each datagram is cut to `bufferSize` bytes.
  explicit ReceiveBatch(size_t bufferSize);
  ~ReceiveBatch();
  ReceiveBatch(const ReceiveBatch&) = delete;
  ReceiveBatch& operator=(const ReceiveBatch&) = delete;
  size_t size() const { return count; }
  const Datagram& operator[](size_t i) const { return got[i]; }

 private:
  friend class UdpSocket;
  struct Slot;
  std::vector<std::byte> storage;  // kCount buffers of bufferSize
  size_t bufferSize;
  std::vector<Slot> slots;
  std::array<Datagram, kCount> got;
  size_t count = 0;
};

// The local ports that put a socket in the same chain of the kernel's
// table of bound UDP sockets (by address and port) as a wildcard listener
// on `port`: those whose low bits, as many as the table's size takes, are
// its own. connect() moves a socket bound to a wildcard address from that
// chain to its source address's, and a datagram for the listener looked up
// at that moment can miss it and be answered with ICMP port unreachable,
// however many sockets listen. Sessions stay off those ports.
struct ListenerChain {
  uint16_t port = 0;
  uint16_t mask = 0;  // none: no port shares the chain
  bool holds(uint16_t p) const { return mask != 0 && ((p ^ port) & mask) == 0; }
};

// The chain of a wildcard listener on `port`, sized by
// /proc/sys/net/ipv4/udp_hash_entries (negative in a network namespace
// that shares the first one's table); where that cannot be read, by the
// smallest table the kernel makes, so that more ports are held off, never
// fewer.
[[nodiscard]] ListenerChain listenerChain(uint16_t port);

class UdpSocket {
 public:
  // Binds a socket to `laddr`, with broadcast permitted and no address reuse.
  // An address with no host, 0.0.0.0 or [::] binds one dual-stack IPv6
  // socket (IPv4 alone where the system has no IPv6); any other address
  // binds that address only.
  [[nodiscard]] static Result<UdpSocket> listen(const UdpAddr& laddr);

  // Binds `count` sockets to `laddr`, as listen() does, in one SO_REUSEPORT
  // group steered by `key`: each client address's datagrams always go to
  // socket steer(key, client, count), from the first that can arrive on,
  // and never to a socket that another process joins to the group later
  // (unless it attaches a program of its own, which the kernel lets a
  // process of the same user do). It fails as listen() would, "bind:
  // address already in use", where the address is taken, also by another
  // such group. One socket is bound as listen() binds it.
  [[nodiscard]] static Result<std::vector<UdpSocket>> listenGroup(const UdpAddr& laddr,
                                                                  size_t count,
                                                                  const SteeringKey& key);

  // Takes over listening sockets that an earlier relay bound to `laddr` in
  // that order (handed back by a service manager across a restart), with
  // what they hold queued: as listenGroup() would have bound them, each
  // client then steered by `key`. Fails, closing them, with "listen udp
  // LADDR: ..." where one is not a UDP socket bound to `laddr`, or where
  // another socket joined their address.
  // With `steered` fewer than the sockets, only the first `steered` get
  // clients from now on; the rest, still in the group, get nothing new,
  // and the caller reads what they hold and closes them, the last first
  // (which leaves the others' places in the group as they are).
  [[nodiscard]] static Result<std::vector<UdpSocket>> adoptGroup(std::vector<UniqueFd> fds,
                                                                 const UdpAddr& laddr,
                                                                 const SteeringKey& key,
                                                                 size_t steered = SIZE_MAX);
  // Binds sockets to `group`'s address until it holds `count`, each joining
  // the group after those it has, and steers by `key` over all of them:
  // where a relay may now run more shards than it was handed sockets. A
  // group of one, bound so that nobody joins it, is opened to its own new
  // sockets first. Fails as bind() does, adding none, where they cannot
  // join (the group belongs to another user now), or where another
  // socket joined the address meanwhile.
  [[nodiscard]] static Result<void> growGroup(std::vector<UdpSocket>& group, const UdpAddr& laddr,
                                              size_t count, const SteeringKey& key);

  // Opens a socket of `raddr`'s family connected to `raddr`, with a local
  // port chosen by the system and broadcast permitted. Only datagrams from
  // `raddr` reach it. Its receive buffer asks for room for a burst of
  // answers (kDialReceiveBuffer).
  // A port in `avoid` is never taken: the socket is bound before it is
  // connected, and a port of the chain is held while another is found.
  [[nodiscard]] static Result<UdpSocket> dial(const UdpAddr& raddr, ListenerChain avoid = {});

  // The same on local port `port` of every address: "dial udp RADDR: bind:
  // address already in use" where a socket of this host holds it.
  [[nodiscard]] static Result<UdpSocket> dialOnPort(const UdpAddr& raddr, uint16_t port);

  // The same, bound first to `source`, an address of another host, with
  // IP_TRANSPARENT (IPV6_TRANSPARENT), so that what it sends leaves from
  // there; answers reach it only where routing delivers them to this host.
  // Needs CAP_NET_ADMIN. Fails with "dial udp SOURCE->RADDR: bind: address
  // already in use" where a socket of this host holds `source`, and with
  // EAFNOSUPPORT where `source` is not of `raddr`'s family.
  [[nodiscard]] static Result<UdpSocket> dialFrom(const UdpAddr& raddr, const UdpAddr& source);

  // Whether this process may bind sockets of `family` to other hosts'
  // addresses (dialFrom); the setsockopt's error where it may not.
  [[nodiscard]] static Result<void> probeTransparent(int family);

  // Takes over a socket that dial(raddr) opened in an earlier process.
  // Fails, closing it, with "dial udp RADDR: ..." where it is not a UDP
  // socket connected to `raddr`.
  // With `bound`, the address boundAddress() found it bound to.
  [[nodiscard]] static Result<UdpSocket> adoptDialed(UniqueFd fd, const UdpAddr& raddr,
                                                     std::optional<UdpAddr> bound = std::nullopt);
  // The address a UDP socket is bound to; nothing where `fd` is not a UDP
  // socket.
  static std::optional<UdpAddr> boundAddress(int fd);

  UdpSocket(UdpSocket&&) noexcept = default;
  UdpSocket& operator=(UdpSocket&&) noexcept = default;

  // Receives one datagram into `buf`, cut to its size, and its sender's
  // address. Returns the number of bytes stored; `info`, when given, tells
  // whether it was cut and the kernel's drop count. On a wildcard listener
  // `dst`, when given, is set to the local address the datagram was sent to
  // (port 0); elsewhere it is left without a host.
  [[nodiscard]] Result<size_t> readFrom(std::span<std::byte> buf, UdpAddr& from,
                                        UdpAddr* dst = nullptr, ReadInfo* info = nullptr) const;
  // The same, never waiting: nothing when no datagram is queued.
  [[nodiscard]] Result<std::optional<size_t>> readFromIfAny(std::span<std::byte> buf, UdpAddr& from,
                                                            UdpAddr* dst = nullptr,
                                                            ReadInfo* info = nullptr) const;
  // Sends `buf` as one datagram to `to`. On a wildcard listener a `src` with
  // a host (as readFrom's `dst` gave it) makes the datagram leave from that
  // address, so a client hears its answer from the address it sent to.
  [[nodiscard]] Result<void> writeTo(std::span<const std::byte> buf, const UdpAddr& to,
                                     const UdpAddr& src = UdpAddr{}) const;

  // As many datagrams as are queued, up to `most` (at most
  // ReceiveBatch::kCount), never waiting: fewer than `most` means the queue
  // is empty now. An error is returned only when no datagram came before it.
  [[nodiscard]] Result<size_t> readBatch(ReceiveBatch& batch,
                                         size_t most = ReceiveBatch::kCount) const;

  // From now on each datagram read comes with the kernel's stamp of its
  // arrival (ReadInfo::stamp): the one a tc program sees as skb->tstamp.
  [[nodiscard]] Result<void> stampArrivals() const;

  // On a connected socket: one datagram sent to the remote address.
  [[nodiscard]] Result<void> write(std::span<const std::byte> buf) const;
  // The same, of `prefix` and then `buf`, in one datagram, neither copied.
  [[nodiscard]] Result<void> write(std::span<const std::byte> prefix,
                                   std::span<const std::byte> buf) const;

  // Shuts both directions: the socket polls readable, reads see zero bytes,
  // and later writes fail. The descriptor stays open until the socket is
  // destroyed, so a concurrent caller never touches a reused one.
  void shutdown() const;

  // Datagrams the kernel has dropped at this socket so far, mostly for a
  // full receive queue (SO_MEMINFO); 0 where it cannot tell.
  uint32_t kernelDrops() const;
  // The memory the datagrams queued now take, as the kernel accounts it
  // (SO_MEMINFO); 0 where it cannot tell.
  size_t queuedBytes() const;

  const UdpAddr& localAddr() const { return local; }
  int fd() const { return sock.get(); }

 private:
  UdpSocket(UniqueFd fd, const UdpAddr& local, const UdpAddr& remote, bool pktinfo)
      : sock(std::move(fd)), local(local), remote(remote), pktinfo(pktinfo) {}

  Result<std::optional<size_t>> receiveFrom(std::span<std::byte> buf, UdpAddr& from, UdpAddr* dst,
                                            ReadInfo* info, int flags) const;
  static Result<UdpSocket> bindListener(const UdpAddr& laddr, bool reusePort,
                                        const SteeringKey* steering, uint32_t sockets);
  Error error(const char* op, const char* syscall, int err, const UdpAddr* to) const;

  UniqueFd sock;
  UdpAddr local;
  UdpAddr remote;
  bool pktinfo = false;  // a wildcard listener that learns each datagram's destination
};

// How many UDP sockets other than `ours` are bound to `local`'s port on an
// address that overlaps it (the same, or either one a wildcard), as the
// kernel's socket diagnostics list them (or, without those, /proc/net/udp
// and udp6); 0 where they cannot be read.
size_t othersBoundTo(const UdpAddr& local, const std::vector<int>& ours);

// What an upstream socket's receive buffer asks for: a burst of 100 answers
// of 2048 bytes, as the kernel accounts them. The kernel caps it at
// net.core.rmem_max, and all sockets together at net.ipv4.udp_mem; it is a
// limit, not memory taken while the socket is idle.
inline constexpr int kDialReceiveBuffer = 1 << 20;

}  // namespace ferngate::net
