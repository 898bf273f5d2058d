#include "udpproxy/session.hpp"

#include <array>
#include <cerrno>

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
                 const net::UdpAddr& caddr, const net::UdpAddr& daddr, size_t shard,
                 std::shared_ptr<Telemetry> telemetry)
    : serverConn(std::move(serverConn)),
      proxyConn(std::move(proxyConn)),
      caddr(caddr),
      daddr(daddr),
      updateTime(monotonicNow()),
      telemetry(std::move(telemetry)),
      stats(this->telemetry->shards[shard]) {}

net::Result<std::shared_ptr<Session>> Session::createSession(
    const net::UdpAddr& caddr, const net::UdpAddr& raddr,
    std::shared_ptr<const net::UdpSocket> proxyConn, const net::UdpAddr& daddr, net::Poller& poller,
    size_t reader, size_t shard, std::shared_ptr<Telemetry> telemetry) {
  auto serverConn = net::UdpSocket::dial(raddr);
  if (!serverConn) return std::unexpected(std::move(serverConn.error()));
  return adoptSession(std::move(*serverConn), caddr, raddr, std::move(proxyConn), daddr, poller,
                      reader, shard, std::move(telemetry));
}

net::Result<std::shared_ptr<Session>> Session::adoptSession(
    net::UdpSocket serverConn, const net::UdpAddr& caddr, const net::UdpAddr& raddr,
    std::shared_ptr<const net::UdpSocket> proxyConn, const net::UdpAddr& daddr, net::Poller& poller,
    size_t reader, size_t shard, std::shared_ptr<Telemetry> telemetry) {
  auto session = std::make_shared<Session>(Key{}, std::move(serverConn), std::move(proxyConn),
                                           caddr, daddr, shard, std::move(telemetry));
  if (auto added = poller.add(reader, session->serverConn.fd(), session); !added) {
    return std::unexpected(
        net::Error::onSocket("dial", nullptr, &raddr, "epoll_ctl", added.error().code));
  }
  return session;
}

bool Session::onReadable(size_t) {
  DownStats& stats = this->stats.down;
  std::array<std::byte, kMaxDatagram> buf;
  net::ReadInfo info;
  for (int i = 0; i < kReadBudget; ++i) {
    // Once closed, nothing more is read: a datagram already read was relayed.
    if (closed.load(std::memory_order_acquire)) return false;
    auto n = serverConn.readIfAny(buf, &info);
    if (!n) {
      if (n.error().code == ECONNREFUSED) {
        stats.refused.add();
        telemetry->target.refused();
      } else {
        stats.down.readErrors.add();
      }
      stats.log.log("read", n.error(), monotonicNow());
      continue;
    }
    if (!*n) break;  // drained
    telemetry->target.answered();
    if (info.dropped != overflowSeen) {
      stats.upstreamOverflow.add(info.dropped - overflowSeen);  // wraps as the kernel's does
      overflowSeen = info.dropped;
    }
    if (retired.load(std::memory_order_acquire)) {
      stats.late.add();
      continue;
    }
    // The listening socket serves every client: an answer that finds its
    // buffer full is dropped rather than waited for, so that one client's
    // slow or dead path holds up nobody else. Other failures are counted,
    // not logged.
    if (auto sent = proxyFrom(std::span(buf.data(), **n)); sent) {
      stats.down.datagrams.add();
      stats.down.bytes.add(**n);
      if (info.cut) stats.down.cut.add();
    } else {
      stats.down.sendFailed.add();
      if (net::isFullBuffer(sent.error())) {
        stats.log.log("answer", sent.error(), monotonicNow());
      }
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
  if (!sent) stats.up.log.log("write", sent.error(), monotonicNow());
  return sent;
}

void Session::close() {
  closed.store(true, std::memory_order_release);
  // Wakes the reader: a shut-down socket polls readable until it leaves the
  // epoll set.
  serverConn.shutdown();
}

}  // namespace ferngate::udpproxy
