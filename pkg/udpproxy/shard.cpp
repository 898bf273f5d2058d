#include "udpproxy/shard.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "net/clock.hpp"
#include "net/log.hpp"
#include "udpproxy/limits.hpp"

namespace ferngate::udpproxy {

namespace {

using net::monotonicNow;

// Datagrams the receive task relays per wake-up before its reader serves
// the shard's sessions; level-triggered epoll reports the rest at once.
constexpr int kListenBudget = 64;

// A sweep scans this many buckets of the table per shared hold, and takes
// out this many sessions per exclusive hold: a few tens of microseconds each.
constexpr size_t kSweepSlice = 1024;
constexpr size_t kSweepBatch = 256;

// How many sessions give way at a time when `fits` is all the room there
// is: a sixteenth of it, and at least one.
size_t reclaimBatch(size_t fits) {
  return std::max<size_t>(1, fits / 16);
}

}  // namespace

Shard::Shard(size_t index, net::UdpSocket conn, const ShardSettings& settings, net::Poller& poller,
             std::shared_ptr<Telemetry> telemetry)
    : index(index),
      answerReader((index + 1) % poller.size()),
      proxyConn(std::make_shared<net::UdpSocket>(std::move(conn))),
      settings(settings),
      poller(poller),
      telemetry(std::move(telemetry)),
      stats(this->telemetry->loops[index]),
      sessions(0, SessionKeyHash{settings.hashKey}),
      room(settings.room),
      gate(this->telemetry->log) {}

Shard::~Shard() {
  net::WriteLock lock(mutex);
  for (auto& [key, session] : sessions) session->close();
  sessions.clear();
}

bool Shard::onReadable(size_t) {
  std::array<std::byte, kMaxDatagram> buf;
  net::UdpAddr caddr, daddr;
  net::ReadInfo info;
  for (int i = 0; i < kListenBudget; ++i) {
    auto n = proxyConn->readFromIfAny(buf, caddr, &daddr, &info);
    if (!n) {
      stats.up.readErrors.add();
      telemetry->log.log("read", n.error(), monotonicNow());
      continue;
    }
    if (!*n) break;  // drained
    stats.listenOverflow.set(info.dropped);
    relay(caddr, daddr, std::span<const std::byte>(buf.data(), **n), info.cut);
  }
  return true;
}

void Shard::relay(const net::UdpAddr& caddr, const net::UdpAddr& daddr,
                  std::span<const std::byte> payload, bool cut) {
  // Relayed, such a datagram would circle between the relay and the target
  // (or the relay and itself) for as long as either answers.
  if (loopsBack(caddr, daddr)) {
    stats.loops.add();
    return;
  }
  const SessionKey key = SessionKey::of(caddr);
  {
    // The shared hold spans the send, so a sweep can never close a session
    // between our finding it and relaying through it.
    net::ReadLock lock(mutex);
    if (auto it = sessions.find(key); it != sessions.end()) {
      relayUp(*it->second, payload, cut);
      return;
    }
  }
  createAndRelay(key, caddr, daddr, payload, cut);
}

void Shard::relayUp(Session& session, std::span<const std::byte> payload, bool cut) {
  if (!session.proxyTo(payload)) {
    stats.up.sendFailed.add();
    return;
  }
  stats.up.datagrams.add();
  stats.up.bytes.add(payload.size());
  if (cut) stats.up.cut.add();
}

void Shard::createAndRelay(const SessionKey& key, const net::UdpAddr& caddr,
                           const net::UdpAddr& daddr, std::span<const std::byte> payload,
                           bool cut) {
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
  auto session = Session::createSession(caddr, settings.raddr, proxyConn, daddr, poller,
                                        answerReader, telemetry);
  if (!session) {
    if (isShortage(session.error())) failedAt = std::max<size_t>(held, 1);
    stats.noSession.add();
    stats.failures[static_cast<size_t>(causeOf(session.error()))].add();
    for (const auto& line : gate.failed(session.error(), now)) net::logLine(line);
    return;
  }
  stats.created.add();
  // Only this task files sessions, so nobody can have filed one under `key`
  // since the lookup. The first datagram goes up under the same hold, so no
  // sweep can come between filing and relaying.
  net::WriteLock lock(mutex);
  auto& filed = sessions.emplace(key, std::move(*session)).first->second;
  relayUp(*filed, payload, cut);
}

size_t Shard::reclaimIdle(int64_t now) {
  const int64_t floor = settings.reclaimFloor.count();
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
    stats.reclaimed.add(gone.size());
    telemetry->reclaims.gaveWay(gone.size(), now - youngest, now);
  }
  return gone.size();
}

size_t Shard::sessionCount() const {
  net::ReadLock lock(mutex);
  return sessions.size();
}

bool Shard::loopsBack(const net::UdpAddr& caddr, const net::UdpAddr& daddr) const {
  const net::UdpAddr& bound = proxyConn->localAddr();
  const net::UdpAddr& raddr = settings.raddr;
  // Nearly every client's port is neither: two integer compares per datagram.
  if (caddr.port() != raddr.port() && caddr.port() != bound.port()) return false;
  if (caddr == raddr) return true;
  if (caddr.port() != bound.port()) return false;
  if (!bound.isUnspecified()) return caddr == bound;
  // A wildcard listener is on the port at every address of this host, so an
  // answer to any of them would come back to it as a new client.
  if (daddr.hasHost() && caddr == daddr.withPort(bound.port())) return true;
  return net::isLocalAddress(caddr);
}

size_t Shard::sweep(int64_t now) {
  const int64_t limit = settings.idleLimit.count();
  auto expired = [&](const Session& s) {
    return now - s.updateTime.load(std::memory_order_relaxed) > limit;
  };
  // The receive task must never wait long for the table. So the candidates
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
  // system call here and a deregistration on the shard's reader, which
  // must go on serving the sessions that stay.
  for (size_t i = 0; i < removed.size(); ++i) {
    removed[i]->close();
    if (i % kSweepBatch == kSweepBatch - 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!removed.empty()) sweepFreed.store(true, std::memory_order_relaxed);
  return removed.size();
}

}  // namespace ferngate::udpproxy
