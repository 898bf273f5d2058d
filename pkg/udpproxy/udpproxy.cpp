#include "udpproxy/udpproxy.hpp"

#include <array>

#include "net/log.hpp"

namespace ferngate::udpproxy {

net::Result<std::unique_ptr<Client>> Client::New(std::string_view port, std::string_view target,
                                                 Options options) {
  auto laddr = net::resolveUdpAddr(port);
  if (!laddr) return std::unexpected(std::move(laddr.error()));
  auto raddr = net::resolveUdpAddr(target);
  if (!raddr) return std::unexpected(std::move(raddr.error()));
  return std::make_unique<Client>(*laddr, *raddr, options);
}

Client::Client(const net::UdpAddr& laddr, const net::UdpAddr& raddr, Options options)
    : laddr_(laddr), raddr_(raddr), options_(options) {}

Client::~Client() {
  if (pruner_.joinable()) {
    pruner_.request_stop();
    pruner_.join();
  }
  std::unique_lock lock(mutex);
  for (auto& [key, session] : sessions) session->close();
  sessions.clear();
}

net::Result<void> Client::ListenAndServe() {
  if (auto bound = listen(); !bound) return bound;
  serve();
  return {};
}

net::Result<void> Client::listen() {
  auto conn = net::UdpSocket::listen(laddr_);
  if (!conn) return std::unexpected(std::move(conn.error()));
  proxyConn = std::make_shared<net::UdpSocket>(std::move(*conn));
  pruner_ = std::jthread([this](std::stop_token stop) { pruneSessions(std::move(stop)); });
  return {};
}

void Client::serve() {
  std::array<std::byte, kMaxDatagram> buf;
  net::UdpAddr caddr, dst;
  char keyBuf[net::UdpAddr::kMaxText];
  for (;;) {
    auto n = proxyConn->readFrom(buf, caddr, &dst);
    if (stopping_.load(std::memory_order_acquire)) return;
    if (!n) {
      net::logLine(n.error().text);
      continue;
    }
    const std::span<const std::byte> payload(buf.data(), *n);
    const std::string_view key = sessionKey(caddr, keyBuf);
    {
      // The shared hold spans the send, so a sweep can never close a session
      // between our finding it and relaying through it.
      std::shared_lock lock(mutex);
      if (auto it = sessions.find(key); it != sessions.end()) {
        (void)it->second->proxyTo(payload);
        continue;
      }
    }
    // Only this loop files sessions, so nobody can have filed one under `key`
    // since the lookup above.
    auto session = Session::createSession(caddr, raddr_, proxyConn, dst);
    if (!session) {
      net::logLine(session.error().text);
      continue;
    }
    std::unique_lock lock(mutex);
    auto& filed = sessions.emplace(key, std::move(*session)).first->second;
    (void)filed->proxyTo(payload);
  }
}

std::string_view Client::sessionKey(const net::UdpAddr& caddr,
                                    std::span<char, net::UdpAddr::kMaxText> out) {
  const uint32_t zone = caddr.scopeId();
  if (zone == 0) return {out.data(), caddr.format(out)};
  auto it = zoneNames_.find(zone);
  if (it == zoneNames_.end()) {
    std::string name = net::zoneName(zone);
    // Not remembered when the system could not tell, so it is asked again.
    if (name.empty()) return {out.data(), caddr.format(out)};
    it = zoneNames_.emplace(zone, std::move(name)).first;
  }
  return {out.data(), caddr.format(out, it->second)};
}

void Client::shutdown() {
  stopping_.store(true, std::memory_order_release);
  if (proxyConn) proxyConn->shutdown();
  if (pruner_.joinable()) pruner_.request_stop();
}

void Client::pruneSessions(std::stop_token stop) {
  using std::chrono::steady_clock;
  const auto period = options_.sweepPeriod;
  auto next = steady_clock::now() + period;
  std::unique_lock lock(timerMutex_);
  for (;;) {
    timer_.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) return;
    sweepSessions(monotonicNow());
    // A periodic tick: if sweeps ran late, one missed tick is still due and
    // fires at once; the rest are dropped rather than piling up.
    next += period;
    if (const auto now = steady_clock::now(); next <= now) next += ((now - next) / period) * period;
  }
}

size_t Client::sweepSessions(int64_t now) {
  const int64_t limit = options_.idleLimit.count();
  size_t removed = 0;
  std::unique_lock lock(mutex);
  for (auto it = sessions.begin(); it != sessions.end();) {
    Session& session = *it->second;
    if (now - session.updateTime.load(std::memory_order_relaxed) > limit) {
      session.close();
      it = sessions.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

size_t Client::sessionCount() const {
  std::shared_lock lock(mutex);
  return sessions.size();
}

std::shared_ptr<Session> Client::findSession(std::string_view key) const {
  std::shared_lock lock(mutex);
  auto it = sessions.find(key);
  return it == sessions.end() ? nullptr : it->second;
}

}  // namespace ferngate::udpproxy
