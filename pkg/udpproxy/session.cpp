#include "udpproxy/session.hpp"

#include <array>
#include <chrono>

#include "net/log.hpp"
#include "net/task.hpp"

namespace ferngate::udpproxy {

namespace {

// A receive task needs little beyond its datagram buffer, and ten thousand
// sessions must cost megabytes, not gigabytes. Sanitizer runtimes keep much
// more on the stack.
#ifdef FERNGATE_SANITIZED
constexpr size_t kTaskStack = 1 << 20;
#else
constexpr size_t kTaskStack = 64 << 10;
#endif

}  // namespace

int64_t monotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Session::Session(Key, net::UdpSocket serverConn, std::shared_ptr<const net::UdpSocket> proxyConn,
                 const net::UdpAddr& caddr, const net::UdpAddr& laddr)
    : serverConn(std::move(serverConn)),
      proxyConn(std::move(proxyConn)),
      caddr(caddr),
      laddr(laddr),
      updateTime(monotonicNow()) {}

net::Result<std::shared_ptr<Session>> Session::createSession(
    const net::UdpAddr& caddr, const net::UdpAddr& raddr,
    std::shared_ptr<const net::UdpSocket> proxyConn, const net::UdpAddr& laddr) {
  auto serverConn = net::UdpSocket::dial(raddr);
  if (!serverConn) return std::unexpected(std::move(serverConn.error()));
  auto session =
      std::make_shared<Session>(Key{}, std::move(*serverConn), std::move(proxyConn), caddr, laddr);
  auto started = net::startTask(kTaskStack, [session] { session->listen(); });
  if (!started) return std::unexpected(session->serverConn.failure("dial", started.error().text));
  return session;
}

void Session::listen() {
  std::array<std::byte, kMaxDatagram> buf;
  for (;;) {
    auto n = serverConn.read(buf);
    if (closed_.load(std::memory_order_acquire)) {
      // Woken by close(): relay a datagram that was read just before, then go.
      if (n && *n > 0) (void)proxyFrom(std::span(buf.data(), *n));
      return;
    }
    if (!n) {
      net::logLine(n.error().text);
      continue;
    }
    (void)proxyFrom(std::span(buf.data(), *n));
  }
}

net::Result<void> Session::proxyFrom(std::span<const std::byte> buf) {
  updateTime.store(monotonicNow(), std::memory_order_relaxed);
  return proxyConn->writeTo(buf, caddr, laddr);
}

net::Result<void> Session::proxyTo(std::span<const std::byte> buf) {
  updateTime.store(monotonicNow(), std::memory_order_relaxed);
  auto sent = serverConn.write(buf);
  if (!sent) net::logLine(sent.error().text);
  return sent;
}

void Session::close() {
  closed_.store(true, std::memory_order_release);
  serverConn.shutdown();
}

}  // namespace ferngate::udpproxy
