#include "udpproxy/udpproxy.hpp"

#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "net/clock.hpp"
#include "net/fd.hpp"
#include "net/log.hpp"
#include "udpproxy/metrics.hpp"

namespace ferngate::udpproxy {

namespace {

using net::monotonicNow;

// A sweep scans this many buckets of the table per shared hold, and takes
// out this many sessions per exclusive hold: a few tens of microseconds each.
constexpr size_t kSweepSlice = 1024;
constexpr size_t kSweepBatch = 256;

// How many sessions give way at a time when `fits` is all the room there
// is: a sixteenth of it, and at least one.
size_t reclaimBatch(size_t fits) {
  return std::max<size_t>(1, fits / 16);
}

// A key for the table's hash that those who choose source addresses cannot
// know. Without the system's random bytes, the clock's will do.
uint64_t hashKey() {
  uint64_t key = 0;
  if (getrandom(&key, sizeof key, GRND_NONBLOCK) != sizeof key) {
    key = static_cast<uint64_t>(monotonicNow());
  }
  return key;
}

// Whether `a` is an address of this host: the kernel lets a socket bind it.
bool isLocal(const net::UdpAddr& a) {
  const net::UdpAddr probe = a.unmapped().withPort(0);
  net::UniqueFd fd(::socket(probe.sockaddrPtr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return fd && ::bind(fd.get(), probe.sockaddrPtr(), probe.sockaddrLen()) == 0;
}

// Whether datagrams sent to `raddr` would reach a relay listening on `laddr`.
// A target with no host, or an unspecified one, is this host's loopback.
bool targetIsSelf(const net::UdpAddr& laddr, const net::UdpAddr& raddr) {
  if (laddr.port() != raddr.port()) return false;
  net::UdpAddr target = raddr;
  if (raddr.isUnspecified()) {
    const bool six = raddr.hasHost() && raddr.family() == AF_INET6;
    target = *net::parseUdpAddr((six ? "[::1]:" : "127.0.0.1:") + std::to_string(raddr.port()));
  }
  if (target == laddr) return true;
  return laddr.isUnspecified() && isLocal(target);
}

}  // namespace

int64_t nextTick(int64_t due, int64_t now, int64_t period) {
  int64_t next = due + period;
  if (next <= now) next += (now - next) / period * period;
  return next;
}

net::Result<std::unique_ptr<Client>> Client::New(std::string_view port, std::string_view target) {
  auto laddr = net::resolveUdpAddr(port);
  if (!laddr) return std::unexpected(std::move(laddr.error()));
  auto raddr = net::resolveUdpAddr(target);
  if (!raddr) return std::unexpected(std::move(raddr.error()));
  if (raddr->port() == 0) return net::addrError(target, "invalid port");
  // Every datagram to such a relay would come back to it as a new client.
  if (targetIsSelf(*laddr, *raddr)) {
    return std::unexpected(
        net::socketError("listen", &*laddr, nullptr, "target is the relay's own address"));
  }
  return std::make_unique<Client>(Key{}, *laddr, *raddr);
}

Client::Client(Key, const net::UdpAddr& laddr, const net::UdpAddr& raddr)
    : laddr(laddr), raddr(raddr), sessions(0, SessionKeyHash{hashKey()}) {}

Client::~Client() {
  stop();
  pruner.join();
  poller.reset();  // the readers are gone before the sessions
  net::WriteLock lock(mutex);
  for (auto& [key, session] : sessions) session->close();
  sessions.clear();
}

net::Error Client::ListenAndServe() {
  if (auto started = start(); !started) return std::move(started.error());
  serve();
  // Only stop() ends the receive loop, and only the test peer, which runs
  // serve() itself, calls it.
  std::abort();
}

net::Result<void> Client::start() {
  auto conn = net::UdpSocket::listen(laddr);
  if (!conn) return std::unexpected(std::move(conn.error()));
  proxyConn = std::make_shared<net::UdpSocket>(std::move(*conn));
  auto failed = [&](const net::Error& e) {
    return std::unexpected(net::socketError("listen", &laddr, nullptr, e.text));
  };
  room = sessionRoom();
  auto readers = net::Poller::start(telemetry->readers.size());
  if (!readers) return failed(readers.error());
  poller = std::move(*readers);
  auto wake = net::Wakeup::make();
  if (!wake) return failed(wake.error());
  pruneStop.emplace(std::move(*wake));
  auto thread = net::startThread("fg-pruner", net::kThreadStack, [this] { pruneSessions(); });
  if (!thread) return failed(thread.error());
  pruner = std::move(*thread);
  return {};
}

void Client::serve() {
  std::array<std::byte, kMaxDatagram> buf;
  net::UdpAddr caddr, daddr;
  net::ReadInfo info;
  LoopStats& stats = telemetry->loop;
  for (;;) {
    auto n = proxyConn->readFrom(buf, caddr, &daddr, &info);
    if (stopping.load(std::memory_order_acquire)) return;
    if (!n) {
      stats.up.readErrors.add();
      telemetry->log.log("read", n.error(), monotonicNow());
      continue;
    }
    stats.listenOverflow.set(info.dropped);
    // Relayed, such a datagram would circle between the relay and the target
    // (or the relay and itself) for as long as either answers.
    if (loopsBack(caddr, daddr)) {
      stats.loops.add();
      continue;
    }
    const std::span<const std::byte> payload(buf.data(), *n);
    const SessionKey key = SessionKey::of(caddr);
    {
      // The shared hold spans the send, so a sweep can never close a session
      // between our finding it and relaying through it.
      net::ReadLock lock(mutex);
      if (auto it = sessions.find(key); it != sessions.end()) {
        relayUp(*it->second, payload, info.cut);
        continue;
      }
    }
    createAndRelay(key, caddr, daddr, payload, info.cut);
  }
}

void Client::relayUp(Session& session, std::span<const std::byte> payload, bool cut) {
  Direction& up = telemetry->loop.up;
  if (!session.proxyTo(payload)) {
    up.sendFailed.add();
    return;
  }
  up.datagrams.add();
  up.bytes.add(payload.size());
  if (cut) up.cut.add();
}

void Client::createAndRelay(const SessionKey& key, const net::UdpAddr& caddr,
                            const net::UdpAddr& daddr, std::span<const std::byte> payload,
                            bool cut) {
  LoopStats& stats = telemetry->loop;
  const int64_t now = monotonicNow();
  if (sweepFreed.exchange(false, std::memory_order_relaxed)) {
    gate.reopen();
    failedAt = SIZE_MAX;
  }
  // Room is made a batch ahead, so that the sockets of the sessions that
  // give way are closed by the time their ports and descriptors are needed.
  size_t held = 0;
  {
    net::ReadLock lock(mutex);
    held = sessions.size();
  }
  const size_t fits = std::min(room, failedAt);
  if (held >= fits - std::min(fits, reclaimBatch(fits)) && now >= noReclaimUntil &&
      reclaimIdle(now) > 0) {
    gate.reopen();
  }
  if (!gate.open(now)) {
    stats.noSession.add();
    for (const auto& line : gate.turnedAway(now)) net::logLine(line);
    return;
  }
  auto session = Session::createSession(caddr, raddr, proxyConn, daddr, *poller, telemetry);
  if (!session) {
    if (isShortage(session.error())) failedAt = std::max<size_t>(held, 1);
    stats.noSession.add();
    stats.failures[static_cast<size_t>(causeOf(session.error()))].add();
    for (const auto& line : gate.failed(session.error(), now)) net::logLine(line);
    return;
  }
  stats.created.add();
  // Only this loop files sessions, so nobody can have filed one under `key`
  // since the lookup. The first datagram goes up under the same hold, so no
  // sweep can come between filing and relaying.
  net::WriteLock lock(mutex);
  auto& filed = sessions.emplace(key, std::move(*session)).first->second;
  relayUp(*filed, payload, cut);
}

size_t Client::reclaimIdle(int64_t now) {
  const int64_t floor = reclaimFloor.count();
  const size_t want = reclaimBatch(std::min(room, failedAt));
  // One scan under the shared hold finds the sessions past the floor; the
  // batch it frees serves as many new clients, so each pays for a
  // sixteenth of a scan at most.
  std::vector<std::pair<int64_t, std::shared_ptr<Session>>> idle;
  int64_t oldest = now;
  {
    net::ReadLock lock(mutex);
    for (const auto& [key, session] : sessions) {
      const int64_t last = session->updateTime.load(std::memory_order_relaxed);
      if (now - last > floor) idle.emplace_back(last, session);
      oldest = std::min(oldest, last);
    }
  }
  const size_t n = std::min(want, idle.size());
  if (n == 0) {
    // Every session is recent: the gate as it is, and no scan again until
    // the oldest of them can have passed the floor.
    noReclaimUntil = oldest + floor + 1;
    return 0;
  }
  const auto byAge = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::nth_element(idle.begin(), idle.begin() + static_cast<ptrdiff_t>(n - 1), idle.end(), byAge);
  idle.resize(n);
  std::vector<std::shared_ptr<Session>> gone;
  int64_t youngest = 0;  // last activity of the most recent one that gave way
  {
    net::WriteLock lock(mutex);
    for (auto& [last, session] : idle) {
      // A datagram since the scan: it stays.
      if (session->updateTime.load(std::memory_order_relaxed) != last) continue;
      auto it = sessions.find(SessionKey::of(session->caddr));
      if (it == sessions.end() || it->second != session) continue;
      sessions.erase(it);
      youngest = std::max(youngest, last);
      gone.push_back(std::move(session));
    }
  }
  for (const auto& session : gone) session->close();
  if (!gone.empty()) {
    telemetry->loop.reclaimed.add(gone.size());
    telemetry->reclaims.gaveWay(gone.size(), now - youngest, now);
  }
  return gone.size();
}

std::string Client::Metrics() const {
  size_t active = 0;
  {
    net::ReadLock lock(mutex);
    active = sessions.size();
  }
  return metricsText(*telemetry, active);
}

bool Client::loopsBack(const net::UdpAddr& caddr, const net::UdpAddr& daddr) const {
  const net::UdpAddr& bound = proxyConn->localAddr();
  // Nearly every client's port is neither: two integer compares per datagram.
  if (caddr.port() != raddr.port() && caddr.port() != bound.port()) return false;
  if (caddr == raddr) return true;
  if (caddr.port() != bound.port()) return false;
  if (!bound.isUnspecified()) return caddr == bound;
  // A wildcard listener is on the port at every address of this host, so an
  // answer to any of them would come back to it as a new client.
  if (daddr.hasHost() && caddr == daddr.withPort(bound.port())) return true;
  return isLocal(caddr);
}

void Client::stop() {
  stopping.store(true, std::memory_order_release);
  if (proxyConn) proxyConn->shutdown();
  if (pruneStop) pruneStop->notify();
}

void Client::pruneSessions() {
  const int64_t period = sweepPeriod.count();
  int64_t due = monotonicNow() + period;
  for (;;) {
    // Also wakes once a second, to write the counts of folded drop lines.
    if (pruneStop->waitUntil(std::min(due, monotonicNow() + net::FoldedLog::kEvery))) return;
    telemetry->log.logDue(monotonicNow());
    telemetry->reclaims.logDue(monotonicNow());
    if (monotonicNow() < due) continue;
    sweeps.fetch_add(1, std::memory_order_relaxed);
    telemetry->swept.add(sweepSessions(monotonicNow()));
    due = nextTick(due, monotonicNow(), period);
  }
}

size_t Client::sweepSessions(int64_t now) {
  const int64_t limit = idleLimit.count();
  auto expired = [&](const Session& s) {
    return now - s.updateTime.load(std::memory_order_relaxed) > limit;
  };
  // The receive loop must never wait long for the table. So the candidates
  // are found under the shared hold, a slice of buckets at a time (a table
  // rehashed meanwhile is scanned again from the start: a candidate found
  // twice is harmless), ...
  std::vector<std::shared_ptr<Session>> candidates;
  for (size_t bucket = 0, buckets = 0;;) {
    net::ReadLock lock(mutex);
    if (sessions.bucket_count() != buckets) {
      buckets = sessions.bucket_count();
      bucket = 0;
    }
    if (bucket >= buckets) break;
    for (const size_t end = std::min(buckets, bucket + kSweepSlice); bucket < end; ++bucket) {
      for (auto it = sessions.cbegin(bucket); it != sessions.cend(bucket); ++it) {
        if (expired(*it->second)) candidates.push_back(it->second);
      }
    }
  }
  // ... taken out under the exclusive hold, a batch at a time, each checked
  // again (a datagram may have come since), ...
  std::vector<std::shared_ptr<Session>> removed;
  for (size_t i = 0; i < candidates.size();) {
    net::WriteLock lock(mutex);
    for (const size_t end = std::min(candidates.size(), i + kSweepBatch); i < end; ++i) {
      if (!expired(*candidates[i])) continue;
      auto it = sessions.find(SessionKey::of(candidates[i]->caddr));
      if (it == sessions.end() || it->second != candidates[i]) continue;
      sessions.erase(it);
      removed.push_back(std::move(candidates[i]));
    }
  }
  // ... and closed with no lock held, a batch at a time: each close is a
  // system call here and a deregistration on a reader, which must go on
  // answering the sessions that stay.
  for (size_t i = 0; i < removed.size(); ++i) {
    removed[i]->close();
    if (i % kSweepBatch == kSweepBatch - 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!removed.empty()) sweepFreed.store(true, std::memory_order_relaxed);
  return removed.size();
}

}  // namespace ferngate::udpproxy
