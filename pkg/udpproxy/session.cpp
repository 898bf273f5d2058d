#include "udpproxy/session.hpp"

#include <array>

#include "net/clock.hpp"
#include "net/log.hpp"

namespace ferngate::udpproxy {

namespace {

// Datagrams one session relays per wake-up before its reader serves the
// others; level-triggered epoll reports the rest at once.
constexpr int kReadBudget = 32;

}  // namespace

using net::monotonicNow;

Session::Session(Key, net::UdpSocket serverConn, std::shared_ptr<const net::UdpSocket> proxyConn,
                 const net::UdpAddr& caddr, const net::UdpAddr& daddr,
                 std::shared_ptr<net::FoldedLog> drops)
    : serverConn(std::move(serverConn)),
      proxyConn(std::move(proxyConn)),
      caddr(caddr),
      daddr(daddr),
      updateTime(monotonicNow()),
      drops(std::move(drops)) {}

net::Result<std::shared_ptr<Session>> Session::createSession(
    const net::UdpAddr& caddr, const net::UdpAddr& raddr,
    std::shared_ptr<const net::UdpSocket> proxyConn, const net::UdpAddr& daddr, net::Poller& poller,
    std::shared_ptr<net::FoldedLog> drops) {
  auto serverConn = net::UdpSocket::dial(raddr);
  if (!serverConn) return std::unexpected(std::move(serverConn.error()));
  auto session = std::make_shared<Session>(Key{}, std::move(*serverConn), std::move(proxyConn),
                                           caddr, daddr, std::move(drops));
  if (auto added = poller.add(session->serverConn.fd(), session); !added) {
    return std::unexpected(
        net::socketError("dial", nullptr, &raddr, added.error().text, added.error().code));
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
    // The listening socket serves every client: an answer that finds its
    // buffer full is dropped rather than waited for, so that one client's
    // slow or dead path holds up nobody else. Other failures stay unlogged.
    if (auto sent = proxyFrom(std::span(buf.data(), **n));
        !sent && net::isFullBuffer(sent.error())) {
      drops->log("answer", sent.error(), monotonicNow());
    }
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
  if (!sent) {
    if (net::isFullBuffer(sent.error())) {
      drops->log("request", sent.error(), monotonicNow());
    } else {
      net::logLine(sent.error().text);
    }
  }
  return sent;
}

void Session::close() {
  closed.store(true, std::memory_order_release);
  // Wakes the reader: a shut-down socket polls readable until it leaves the
  // epoll set.
  serverConn.shutdown();
}

}  // namespace ferngate::udpproxy
