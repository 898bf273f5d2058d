#include "udpproxy/session.hpp"

#include <array>
#include <cerrno>

#include "net/clock.hpp"
#include "net/log.hpp"

namespace ferngate::udpproxy {

namespace {

// Datagrams one session relays per wake-up before its reader serves the
// others; level-triggered epoll reports the rest at once.
constexpr size_t kReadBudget = net::ReceiveBatch::kCount;

}  // namespace

using net::monotonicNow;

namespace {

// The header that tells the target `caddr`, and where it sent to: `daddr`
// on a wildcard listener, else the listening address, on its port.
std::unique_ptr<const ProxyHeader> headerFor(ClientAddress shown, const net::UdpAddr& caddr,
                                             const net::UdpAddr& daddr,
                                             const net::UdpSocket& proxyConn) {
  if (shown != ClientAddress::ProxyHeader) return nullptr;
  const net::UdpAddr& bound = proxyConn.localAddr();
  return std::make_unique<const ProxyHeader>(
      caddr, daddr.hasHost() ? daddr.withPort(bound.port()) : bound);
}

}  // namespace

Session::Session(Key, net::UdpSocket serverConn, std::shared_ptr<const net::UdpSocket> proxyConn,
                 const net::UdpAddr& caddr, const net::UdpAddr& daddr, const SessionHome& home,
                 ClientAddress shown)
    : serverConn(std::move(serverConn)),
      upTime(monotonicNow()),
      proxyConn(std::move(proxyConn)),
      caddr(caddr),
      daddr(daddr),
      telemetry(home.telemetry),
      stats(telemetry->shards[home.shard]),
      answers(home.answers),
      kernel(home.fastPath),
      header(headerFor(shown, caddr, daddr, *this->proxyConn)),
      downTime(upTime.load(std::memory_order_relaxed)) {}

net::Result<std::shared_ptr<Session>> Session::createSession(
    const net::UdpAddr& caddr, const net::UdpAddr& raddr,
    std::shared_ptr<const net::UdpSocket> proxyConn, const net::UdpAddr& daddr,
    const SessionHome& home, ClientAddress shown) {
  auto serverConn = shown == ClientAddress::Transparent ? net::UdpSocket::dialFrom(raddr, caddr)
                                                        : net::UdpSocket::dial(raddr, home.avoid);
  if (!serverConn) return std::unexpected(std::move(serverConn.error()));
  return adoptSession(std::move(*serverConn), caddr, raddr, std::move(proxyConn), daddr, home,
                      shown);
}

net::Result<std::shared_ptr<Session>> Session::adoptSession(
    net::UdpSocket serverConn, const net::UdpAddr& caddr, const net::UdpAddr& raddr,
    std::shared_ptr<const net::UdpSocket> proxyConn, const net::UdpAddr& daddr,
    const SessionHome& home, ClientAddress shown) {
  auto session = std::make_shared<Session>(Key{}, std::move(serverConn), std::move(proxyConn),
                                           caddr, daddr, home, shown);
  // The kernel's stamps tell the fast path which answers have gone back.
  if (home.fastPath) (void)session->serverConn.stampArrivals();
  if (auto added = home.poller.add(home.reader, session->serverConn.fd(), session); !added) {
    return std::unexpected(
        net::Error::onSocket("dial", nullptr, &raddr, "epoll_ctl", added.error().code));
  }
  return session;
}

bool Session::onReadable(size_t) {
  DownStats& stats = this->stats.down;
  // Once closed, nothing more is read: a datagram already read is relayed.
  if (closed.load(std::memory_order_acquire)) return false;
  auto n = serverConn.readBatch(*answers, kReadBudget);
  if (!n) {
    if (n.error().code == ECONNREFUSED) {
      stats.refused.add();
      telemetry->target.refused();
    } else {
      stats.down.readErrors.add();
    }
    stats.log.log("read", n.error(), monotonicNow());
    return true;  // what is still queued polls readable again
  }
  if (*n > 0) telemetry->answered();
  int64_t sentStamp = 0;  // of the last answer sent back
  for (size_t i = 0; i < *n; ++i) {
    const net::ReceiveBatch::Datagram& d = (*answers)[i];
    if (d.info.dropped != overflowSeen) {
      stats.upstreamOverflow.add(d.info.dropped - overflowSeen);  // wraps as the kernel's does
      overflowSeen = d.info.dropped;
    }
    if (retired.load(std::memory_order_acquire)) {
      stats.late.add();
      continue;
    }
    // The listening socket serves every client: an answer that finds its
    // buffer full is dropped rather than waited for, so that one client's
    // slow or dead path holds up nobody else. Other failures are counted,
    // not logged.
    if (auto sent = proxyFrom(d.payload); sent) {
      sentStamp = d.info.stamp;
      stats.down.datagrams.add();
      stats.down.bytes.add(d.payload.size());
      if (d.info.cut) stats.down.cut.add();
    } else {
      stats.down.sendFailed.add();
      if (net::isFullBuffer(sent.error())) stats.log.log("answer", sent.error(), monotonicNow());
    }
  }
  // Sent back: the kernel may carry the answers that came after them.
  if (sentStamp != 0 && kernel && answersCarried.load(std::memory_order_acquire)) {
    kernel->answered(serverConn.localAddr(), sentStamp);
  }
  return !closed.load(std::memory_order_acquire);
}

net::Result<void> Session::proxyFrom(std::span<const std::byte> buf) {
  downTime.store(monotonicNow(), std::memory_order_relaxed);
  // This thread alone writes it: no locked increment.
  downCount.store(downCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return proxyConn->writeTo(buf, caddr, daddr);
}

net::Result<void> Session::proxyTo(std::span<const std::byte> buf) {
  upTime.store(monotonicNow(), std::memory_order_relaxed);
  ++upCount;
  // The answers' line is read only until the client has heard back once.
  if (!heard && downCount.load(std::memory_order_relaxed) != 0) heard = true;
  auto write = [&] {
    return header ? serverConn.write(header->bytes(), buf) : serverConn.write(buf);
  };
  auto sent = write();
  if (!sent && sent.error().code == ECONNREFUSED) {
    // The refusal of a datagram sent before: the kernel reports it on the
    // next send and sends nothing. Counted and said as a refusal, and this
    // datagram goes once more.
    stats.up.refused.add();
    telemetry->target.refused();
    stats.up.log.log("write", sent.error(), monotonicNow());
    sent = write();
  }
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
