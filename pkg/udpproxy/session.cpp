#include "udpproxy/session.hpp"

#include <array>
#include <chrono>

#include "net/log.hpp"

namespace ferngate::udpproxy {

namespace {

// Datagrams one session relays per wake-up before its reader serves the
// others; level-triggered epoll reports the rest at once.
constexpr int kReadBudget = 32;

}  // namespace

int64_t monotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Session::Session(Key, net::UdpSocket serverConn, std::shared_ptr<const net::UdpSocket> proxyConn,
                 const net::UdpAddr& caddr, const net::UdpAddr& daddr)
    : serverConn(std::move(serverConn)),
      proxyConn(std::move(proxyConn)),
      caddr(caddr),
      daddr(daddr),
      updateTime(monotonicNow()) {}

net::Result<std::shared_ptr<Session>> Session::createSession(
    const net::UdpAddr& caddr, const net::UdpAddr& raddr,
    std::shared_ptr<const net::UdpSocket> proxyConn, const net::UdpAddr& daddr,
    net::Poller& poller) {
  auto serverConn = net::UdpSocket::dial(raddr);
  if (!serverConn) return std::unexpected(std::move(serverConn.error()));
  auto session =
      std::make_shared<Session>(Key{}, std::move(*serverConn), std::move(proxyConn), caddr, daddr);
  if (auto added = poller.add(session->serverConn.fd(), session); !added) {
    return std::unexpected(net::socketError("dial", nullptr, &raddr, added.error().text));
  }
  return session;
}

bool Session::onReadable() {
  std::array<std::byte, kMaxDatagram> buf;
  for (int i = 0; i < kReadBudget; ++i) {
    // Once closed, nothing more is read: a datagram already read was relayed.
    if (closed.load(std::memory_order_acquire)) return false;
    auto n = serverConn.readIfAny(buf);
    if (!n) {
      net::logLine(n.error().text);
      continue;
    }
    if (!*n) break;  // drained
    (void)proxyFrom(std::span(buf.data(), **n));
  }
  return !closed.load(std::memory_order_acquire);
}

net::Result<void> Session::proxyFrom(std::span<const std::byte> buf) {
  updateTime.store(monotonicNow(), std::memory_order_relaxed);
  return proxyConn->writeTo(buf, caddr, daddr);
}

net::Result<void> Session::proxyTo(std::span<const std::byte> buf) {
  updateTime.store(monotonicNow(), std::memory_order_relaxed);
  auto sent = serverConn.write(buf);
  if (!sent) net::logLine(sent.error().text);
  return sent;
}

void Session::close() {
  closed.store(true, std::memory_order_release);
  // Wakes the reader: a shut-down socket polls readable until it leaves the
  // epoll set.
  serverConn.shutdown();
}

}  // namespace ferngate::udpproxy
