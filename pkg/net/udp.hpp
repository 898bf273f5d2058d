// UDP sockets with errors as values. Every error text has the form
//   OP udp [LOCAL][->REMOTE | REMOTE]: SYSCALL: message
// for example "read udp 127.0.0.1:41234->127.0.0.1:9999: recv: connection
// refused" or "listen udp :9000: bind: address already in use". EINTR is
// retried inside; a zero-length datagram is a datagram like any other.
#pragma once

#include <cstddef>
#include <span>

#include "net/addr.hpp"
#include "net/error.hpp"
#include "net/fd.hpp"

namespace ferngate::net {

class UdpSocket {
 public:
  // Binds a socket to `laddr`, with broadcast permitted and no address reuse.
  // An address with no host, 0.0.0.0 or [::] binds one dual-stack IPv6
  // socket (IPv4 alone where the system has no IPv6); any other address
  // binds that address only.
  static Result<UdpSocket> listen(const UdpAddr& laddr);

  // Opens a socket of `raddr`'s family connected to `raddr`, with a local
  // port chosen by the system and broadcast permitted. Only datagrams from
  // `raddr` reach it.
  static Result<UdpSocket> dial(const UdpAddr& raddr);

  UdpSocket(UdpSocket&&) noexcept = default;
  UdpSocket& operator=(UdpSocket&&) noexcept = default;

  // Receives one datagram into `buf`, cut to its size without a report, and
  // its sender's address. Returns the number of bytes stored. On a wildcard
  // listener `dst`, when given, is set to the local address the datagram was
  // sent to (port 0); elsewhere it is left without a host.
  Result<size_t> readFrom(std::span<std::byte> buf, UdpAddr& from, UdpAddr* dst = nullptr) const;
  // Sends `buf` as one datagram to `to`. On a wildcard listener a `src` with
  // a host (as readFrom's `dst` gave it) makes the datagram leave from that
  // address, so a client hears its answer from the address it sent to.
  Result<void> writeTo(std::span<const std::byte> buf, const UdpAddr& to,
                       const UdpAddr& src = UdpAddr{}) const;

  // The same on a connected socket.
  Result<size_t> read(std::span<std::byte> buf) const;
  Result<void> write(std::span<const std::byte> buf) const;

  // Shuts both directions: a reader blocked in read() wakes and sees zero
  // bytes, and later writes fail. The descriptor stays open until the
  // socket is destroyed, so a concurrent caller never touches a reused one.
  void shutdown() const;

  const UdpAddr& localAddr() const { return local_; }

  // An error about this connected socket in the form above, with `reason`
  // after the addresses: "OP udp LOCAL->REMOTE: REASON".
  Error failure(const char* op, std::string_view reason) const;

 private:
  UdpSocket(UniqueFd fd, const UdpAddr& local, const UdpAddr& remote, bool pktinfo)
      : fd_(std::move(fd)), local_(local), remote_(remote), pktinfo_(pktinfo) {}

  Error error(const char* op, const char* syscall, int err, const UdpAddr* remote) const;

  UniqueFd fd_;
  UdpAddr local_;
  UdpAddr remote_;
  bool pktinfo_ = false;  // a wildcard listener that learns each datagram's destination
};

}  // namespace ferngate::net
