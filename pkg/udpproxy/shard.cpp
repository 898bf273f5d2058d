#include "udpproxy/shard.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "net/clock.hpp"
#include "net/format.hpp"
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

// Retired sessions a new client's arrival closes at most, when their time
// is up: the pruner closes the rest within a second.
constexpr size_t kCloseAtOnce = 64;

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
      roomFullError(net::socketError(
          "dial", nullptr, &settings.raddr,
          "no room for another session: " + net::withCommas(settings.roomCount->capacity()) +
              " held, the " +
              (settings.roomCount->shortage() == EMFILE ? "descriptors" : "local ports") +
              " the relay may use",
          settings.roomCount->shortage())),
      gate(this->telemetry->log) {}

Shard::~Shard() {
  net::WriteLock lock(mutex);
  for (auto& [key, session] : sessions) session->close();
  for (auto& r : retired) r.session->close();
  sessions.clear();
  retired.clear();
}

bool Shard::onReadable(size_t) {
  (void)settled.load(std::memory_order_acquire);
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
    relay(caddr, daddr, std::span<const std::byte>(buf.data(), **n), info.cut);
  }
  return true;
}

void Shard::keepIn(Journal kept) {
  journal = std::make_unique<Journal>(std::move(kept));
  keeping.store(true, std::memory_order_relaxed);
}

bool Shard::takeBack(net::UdpSocket serverConn, const SessionBook::Entry& entry) {
  if (!settings.roomCount->take()) return false;
  auto session = Session::adoptSession(std::move(serverConn), entry.caddr, settings.raddr,
                                       proxyConn, entry.daddr, poller, answerReader, telemetry);
  if (!session) {
    settings.roomCount->give();
    return false;
  }
  const int64_t now = monotonicNow();
  {
    net::WriteLock lock(mutex);
    if (entry.state == SessionBook::State::Retired) {
      (*session)->retire();
      // In the order of their time, as retire() files them.
      auto at = std::upper_bound(retired.begin(), retired.end(), entry.until,
                                 [](int64_t until, const Retired& r) { return until < r.until; });
      retired.insert(at, Retired{entry.until, *session});
    } else if (auto [it, filed] = sessions.emplace(SessionKey::of(entry.caddr), *session); !filed) {
      // Two of one client's sessions served (a crash came between retiring
      // one and writing it so): the other one is retired now.
      retire(std::exchange(it->second, *session), now);
    }
  }
  journal->add(std::move(*session));
  return true;
}

void Shard::tick() {
  (void)settled.load(std::memory_order_acquire);
  if (!journal) return;
  keepNow();
  if (closedSince.exchange(0, std::memory_order_relaxed) > 0) letGo(journal->compact());
  if (journal->takeFull() && !saidFull) {
    saidFull = true;
    net::logLine(
        "sessions: a queue that keeps them for the next process is full; sessions made "
        "from now on may not outlast a restart");
  }
}

bool Shard::Ticker::onReadable(size_t) {
  if (timer.expirations() == 0) return true;
  auto owner = shard.lock();
  if (!owner) return false;
  owner->tick();
  return true;
}

void Shard::letGo(std::vector<std::shared_ptr<Session>> gone) {
  if (gone.empty()) return;
  for (const auto& session : gone) settings.book->free(session->serverConn.localAddr().port());
  settings.roomCount->give(gone.size());
  freed.store(true, std::memory_order_relaxed);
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
  if (auto sent = session.proxyTo(payload); !sent) {
    stats.up.sendFailed.add();
    if (sent.error().code == ECONNREFUSED) {
      stats.refused.add();
      telemetry->target.refused();
    }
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
  // An answer to such a source would go to every host of a link, or to
  // none: no session is made for it.
  if (!sources.singleHost(caddr, now)) {
    stats.notAHost.add();
    return;
  }
  if (freed.exchange(false, std::memory_order_relaxed)) {
    gate.reopen();
    failedAt = SIZE_MAX;
  }
  // Room is made ahead. A session that gives way keeps its port for
  // retireFor, and as many new clients as came in the last retireFor come
  // meanwhile: so the table is kept that much, and a batch, below the room,
  // the sessions idle the longest giving way a batch at a time. The ports
  // of sessions retired long enough ago come back first.
  while (!recentCreations.empty() && recentCreations.front() <= now - settings.retireFor.count()) {
    recentCreations.pop_front();
  }
  size_t table = 0, waiting = 0;  // waiting: retired, their ports still held
  {
    net::ReadLock lock(mutex);
    table = sessions.size();
    waiting = retired.size();
  }
  const size_t fits = std::min(room, failedAt);
  const size_t batch = reclaimBatch(fits);
  const size_t keep = fits - std::min(fits, batch + recentCreations.size());
  const RoomCount& all = *settings.roomCount;
  const bool allNearlyFull = all.held() + reclaimBatch(all.capacity()) >= all.capacity();
  if (table + waiting + batch >= fits || allNearlyFull) {
    if (closeRetired(now, std::max<size_t>(batch, kCloseAtOnce)) > 0) {
      freed.store(false, std::memory_order_relaxed);
      gate.reopen();
    }
  }
  if (table >= keep && now >= noReclaimUntil) {
    reclaimIdle(now, table - std::min(table, keep) + batch);
  }
  if (!gate.open(now)) {
    stats.noSession.add();
    for (const auto& line : gate.turnedAway(now)) net::logLine(line);
    return;
  }
  if (!settings.roomCount->take()) {
    roomFull(now);
    return;
  }
  auto session = Session::createSession(caddr, settings.raddr, proxyConn, daddr, poller,
                                        answerReader, telemetry);
  if (!session) {
    settings.roomCount->give();
    if (isShortage(session.error())) failedAt = std::max<size_t>(table + waiting, 1);
    stats.noSession.add();
    stats.failures[static_cast<size_t>(causeOf(session.error()))].add();
    for (const auto& line : gate.failed(session.error(), now)) net::logLine(line);
    return;
  }
  stats.created.add();
  recentCreations.push_back(now);
  if (journal) {
    // Kept before its first datagram goes up: once the target has seen the
    // session's port, a crash must leave the session to the next process.
    settings.book->live((*session)->serverConn.localAddr().port(), caddr, daddr);
    journal->add(*session);
    keepNow();
  }
  // Only this task files sessions, so nobody can have filed one under `key`
  // since the lookup. The first datagram goes up under the same hold, so no
  // sweep can come between filing and relaying.
  net::WriteLock lock(mutex);
  auto& filed = sessions.emplace(key, std::move(*session)).first->second;
  relayUp(*filed, payload, cut);
}

void Shard::roomFull(int64_t now) {
  // Only a count was asked, not the kernel, so the gate stays open: the
  // next new client finds room as soon as a retired session's time is up.
  stats.noSession.add();
  stats.failures[static_cast<size_t>(causeOf(roomFullError))].add();
  for (const auto& line : telemetry->log.failed("dial", roomFullError, now)) net::logLine(line);
}

void Shard::retire(std::shared_ptr<Session> session, int64_t now) {
  session->retire();
  const int64_t until = now + settings.retireFor.count();
  if (settings.book) settings.book->retired(session->serverConn.localAddr().port(), until);
  retired.push_back({until, std::move(session)});
}

size_t Shard::closeRetired(int64_t now, size_t most) {
  std::vector<std::shared_ptr<Session>> due;
  {
    net::WriteLock lock(mutex);
    while (!retired.empty() && retired.front().until <= now && due.size() < most) {
      due.push_back(std::move(retired.front().session));
      retired.pop_front();
    }
  }
  // Closed with no lock held: each close is a system call here and a
  // deregistration on the sessions' reader.
  for (const auto& session : due) session->close();
  if (due.empty()) return 0;
  if (keeping.load(std::memory_order_relaxed)) {
    // A closed session's socket stays open, and its port taken, until the
    // journal's next rewrite leaves it out: its room comes back then.
    closedSince.fetch_add(due.size(), std::memory_order_relaxed);
  } else {
    settings.roomCount->give(due.size());
    freed.store(true, std::memory_order_relaxed);
  }
  return due.size();
}

size_t Shard::retiredCount() const {
  net::ReadLock lock(mutex);
  return retired.size();
}

size_t Shard::reclaimIdle(int64_t now, size_t want) {
  const int64_t floor = settings.reclaimFloor.count();
  // One scan under the shared hold finds the sessions past the floor; the
  // batch it frees serves as many new clients, so each pays for a
  // sixteenth of a scan at most.
  std::vector<std::pair<int64_t, std::shared_ptr<Session>>> idle;
  int64_t oldestRecent = now;  // the least recent of those within the floor
  {
    net::ReadLock lock(mutex);
    for (const auto& [key, session] : sessions) {
      const int64_t last = session->updateTime.load(std::memory_order_relaxed);
      if (now - last > floor) {
        idle.emplace_back(last, session);
      } else {
        oldestRecent = std::min(oldestRecent, last);
      }
    }
  }
  // Fewer than wanted: no scan again until the least recent of the rest
  // can have passed the floor.
  if (idle.size() < want) noReclaimUntil = oldestRecent + floor + 1;
  const size_t n = std::min(want, idle.size());
  if (n == 0) return 0;
  const auto byAge = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::nth_element(idle.begin(), idle.begin() + static_cast<ptrdiff_t>(n - 1), idle.end(), byAge);
  idle.resize(n);
  size_t gone = 0;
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
      retire(std::move(session), now);
      ++gone;
    }
  }
  if (gone > 0) {
    stats.reclaimed.add(gone);
    telemetry->reclaims.gaveWay(gone, now - youngest, now);
  }
  return gone;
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
  // ... and taken out and retired under the exclusive hold, a batch at a
  // time, each checked again (a datagram may have come since).
  size_t removed = 0;
  for (size_t i = 0; i < candidates.size();) {
    net::WriteLock lock(mutex);
    for (const size_t end = std::min(candidates.size(), i + kSweepBatch); i < end; ++i) {
      if (!expired(*candidates[i])) continue;
      auto it = sessions.find(SessionKey::of(candidates[i]->caddr));
      if (it == sessions.end() || it->second != candidates[i]) continue;
      sessions.erase(it);
      retire(std::move(candidates[i]), now);
      ++removed;
    }
  }
  return removed;
}

}  // namespace ferngate::udpproxy
