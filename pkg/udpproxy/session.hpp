#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/addr.hpp"
#include "net/error.hpp"
#include "net/udp.hpp"

namespace ferngate::udpproxy {

// Datagrams are relayed up to this many bytes; longer ones are cut.
inline constexpr size_t kMaxDatagram = 2048;

// Nanoseconds on the monotonic clock.
int64_t monotonicNow();

// A Session is one client's path through the relay: a UDP socket of its own,
// connected to the target, and a task that waits on that socket and sends the
// target's answers to the client from the relay's listening socket. The
// session is held jointly by the session table and by its task. It ends when
// the table lets go of it and close() has woken its task: the upstream
// socket is closed by whichever of the two lets go last.
class Session {
  struct Key {};

 public:
  // Opens a socket connected to `raddr` and starts the session's receive
  // task. `proxyConn` is the listening socket, through which answers go back
  // to `caddr`, leaving from `laddr` when it has a host (on a wildcard
  // listener: the address the client's first datagram was sent to). On failure returns the socket
  // layer's error and starts nothing.
  static net::Result<std::shared_ptr<Session>> createSession(
      const net::UdpAddr& caddr, const net::UdpAddr& raddr,
      std::shared_ptr<const net::UdpSocket> proxyConn, const net::UdpAddr& laddr = {});

  // Sends one client datagram to the target. Stamps updateTime first, so a
  // failed send still counts as activity; a failure is logged and returned.
  net::Result<void> proxyTo(std::span<const std::byte> buf);

  // Sends one target datagram to the client. Stamps updateTime first; a
  // failure is returned, not logged.
  net::Result<void> proxyFrom(std::span<const std::byte> buf);

  // Ends the session's receive task: it relays what it has already read and
  // returns. Later sends on serverConn fail. Safe from any thread.
  void close();

  Session(Key, net::UdpSocket serverConn, std::shared_ptr<const net::UdpSocket> proxyConn,
          const net::UdpAddr& caddr, const net::UdpAddr& laddr);

  const net::UdpSocket serverConn;                        // connected to the target
  const std::shared_ptr<const net::UdpSocket> proxyConn;  // the relay's listening socket
  const net::UdpAddr caddr;                               // the client, as the system reported it
  const net::UdpAddr laddr;         // where answers leave from; no host: wherever routing says
  std::atomic<int64_t> updateTime;  // last activity, monotonicNow()

 private:
  // The receive task: read from the target, relay to the client, until closed.
  void listen();

  std::atomic<bool> closed_{false};
};

}  // namespace ferngate::udpproxy
