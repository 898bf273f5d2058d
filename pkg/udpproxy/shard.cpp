#include "udpproxy/shard.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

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
constexpr size_t kListenBudget = 64;

// Retired sessions a new client's arrival closes at most, when their time
// is up: the shard's tick closes the rest.
constexpr size_t kCloseAtOnce = 64;
// Retired sessions a tick closes at most: each close is a system call, and
// a deregistration on the answers' thread.
constexpr size_t kClosePerTick = 256;

// The shard's tick: often enough for a sweep's slices and the closing of
// retired sessions to keep up, rarely enough to cost nothing.
constexpr std::chrono::milliseconds kTick{100};

}  // namespace

int64_t nextTick(int64_t due, int64_t now, int64_t period) {
  int64_t next = due + period;
  if (next <= now) next += (now - next) / period * period;
  return next;
}

Shard::Shard(size_t index, size_t answerReader, net::UdpSocket conn, const ShardSettings& settings,
             net::Poller& poller, std::shared_ptr<Telemetry> telemetry)
    : index(index),
      answerReader(answerReader),
      proxyConn(std::make_shared<net::UdpSocket>(std::move(conn))),
      settings(settings),
      poller(poller),
      telemetry(std::move(telemetry)),
      stats(this->telemetry->shards[index].up),
      sessions(0, SessionKeyHash{settings.hashKey}),
      meanRetireFor(settings.retireFor.count()),
      room(settings.room),
      roomFullError(net::socketError(
          "dial", nullptr, &settings.raddr,
          "no room for another session: " + net::withCommas(settings.roomCount->capacity()) +
              " held, the " +
              (settings.roomCount->shortage() == EMFILE ? "descriptors" : "local ports") +
              " the relay may use",
          settings.roomCount->shortage())),
      gate(stats.log),
      received(std::make_unique<net::ReceiveBatch>(kMaxDatagram)),
      answers(std::make_shared<net::ReceiveBatch>(kMaxDatagram)),
      nextPass(monotonicNow() + settings.sweepPeriod.count()),
      awaited(0, SessionKeyHash{settings.hashKey}),
      parked(0, SessionKeyHash{settings.hashKey}),
      carrier(settings.fastPath, proxyConn->localAddr(), stats) {
  // The kernel's stamps tell the fast path which of a held client's
  // datagrams have gone up.
  if (carrier.on()) {
    if (auto stamped = proxyConn->stampArrivals(); !stamped) {
      net::logLine(stamped.error().text() + "; the fast path carries nothing of this shard's");
    }
  }
}

void TakeBackCount::filed(uint64_t taken, uint64_t roomless) {
  {
    net::MutexLock hold(mutex);
    ++batches;
    sessions += taken;
    noRoom += roomless;
  }
  changed.notify_all();
}

bool TakeBackCount::awaitFiled(uint64_t want, const std::function<bool()>& over) {
  net::MutexLock hold(mutex);
  while (batches < want) {
    if (over()) return false;
    changed.wait_for(mutex, std::chrono::milliseconds(10));
  }
  return true;
}

uint64_t TakeBackCount::taken() {
  net::MutexLock hold(mutex);
  return sessions;
}

uint64_t TakeBackCount::roomless() {
  net::MutexLock hold(mutex);
  return noRoom;
}

// The shard's inbox: an eventfd on the shard's thread, and what deliver()
// put there meanwhile.
struct Shard::Inbox : net::Pollable {
  explicit Inbox(Shard& shard, net::UniqueFd event) : shard(shard), event(std::move(event)) {}
  bool onReadable(size_t) override {
    uint64_t n = 0;
    (void)!::read(event.get(), &n, sizeof n);
    shard.fileDelivered();
    return true;
  }
  // The poller that calls this holds the shard too, and ends first.
  Shard& shard;
  const net::UniqueFd event;
  net::Mutex mutex;
  std::vector<std::vector<KeptSession>> batches FERNGATE_GUARDED_BY(mutex);
  bool last FERNGATE_GUARDED_BY(mutex) = false;
};

net::Result<void> Shard::openInbox(std::shared_ptr<TakeBackCount> count) {
  net::UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event) return net::fail("eventfd: " + net::errnoMessage(errno), errno);
  inbox = std::make_shared<Inbox>(*this, std::move(event));
  takeBackCount = std::move(count);
  return poller.add(index, inbox->event.get(), inbox);
}

void Shard::deliver(std::vector<KeptSession> kept, bool last) {
  {
    net::MutexLock hold(inbox->mutex);
    inbox->batches.push_back(std::move(kept));
    inbox->last = inbox->last || last;
  }
  const uint64_t one = 1;
  (void)!::write(inbox->event.get(), &one, sizeof one);
}

void Shard::fileDelivered() {
  std::vector<std::vector<KeptSession>> batches;
  bool last = false;
  {
    net::MutexLock hold(inbox->mutex);
    batches.swap(inbox->batches);
    last = inbox->last;
  }
  for (auto& batch : batches) {
    uint64_t taken = 0, roomless = 0;
    for (KeptSession& kept : batch) {
      const SessionKey key = SessionKey::of(kept.entry.caddr);
      const bool live = kept.entry.state == SessionBook::State::Live;
      const uint16_t port = kept.conn.localAddr().port();
      if (takeBack(std::move(kept.conn), kept.entry)) {
        ++taken;
      } else {
        if (live) ++roomless;
        keeper->notTaken(port, kept.entry.caddr);
      }
      if (live) release(key);
    }
    notCounted.push_back({taken, roomless});
  }
  countFiled(monotonicNow());
  if (!last || awaited.empty()) return;
  // The sessions that did not come: their clients get new ones.
  awaited.clear();
  auto waiting = std::move(parked);
  parked.clear();
  parkedBytes = 0;
  for (auto& [key, datagrams] : waiting) {
    for (const Parked& d : datagrams) relay(d.caddr, d.daddr, d.payload, d.cut);
  }
}

void Shard::countFiled(int64_t now) {
  if (notCounted.empty()) return;
  if (notCountedSince == 0) notCountedSince = now;
  // A write refused for a second (a queue full, or the cap on descriptors
  // in flight, which the room leaves free) must not hold up the take-back:
  // the old copies go, so the sockets left unwritten may not outlast a
  // crash until a later write takes them, as the tick's line says.
  if (!keeper->flush() && now - notCountedSince < kRefusedWritesFor) return;
  for (const Filed& f : notCounted) takeBackCount->filed(f.taken, f.roomless);
  notCounted.clear();
  notCountedSince = 0;
}

void Shard::park(const SessionKey& key, const net::UdpAddr& caddr, const net::UdpAddr& daddr,
                 std::span<const std::byte> payload, bool cut) {
  if (parkedBytes + payload.size() > kParkedBytes) {
    stats.noSession.add();
    return;
  }
  parkedBytes += payload.size();
  parked[key].push_back(Parked{caddr, daddr, {payload.begin(), payload.end()}, cut});
}

void Shard::release(const SessionKey& key) {
  awaited.erase(key);
  auto it = parked.find(key);
  if (it == parked.end()) return;
  auto datagrams = std::move(it->second);
  parked.erase(it);
  for (const Parked& d : datagrams) {
    parkedBytes -= d.payload.size();
    relay(d.caddr, d.daddr, d.payload, d.cut);
  }
}

// The relay destroys its shards once its poller is gone, so no reader is
// left to wake: each session's socket closes as its last holder lets go. A
// shutdown would end the copies kept for the next process too, which share
// the socket.
Shard::~Shard() = default;

std::chrono::nanoseconds Shard::tickPeriod(const ShardSettings& settings) {
  return std::min<std::chrono::nanoseconds>(kTick, settings.sweepPeriod);
}

bool Shard::onReadable(size_t) {
  (void)settled.load(std::memory_order_acquire);
  for (size_t read = 0; read < kListenBudget;) {
    auto n = proxyConn->readBatch(*received);
    if (!n) {
      stats.up.readErrors.add();
      stats.log.log("read", n.error(), monotonicNow());
      ++read;
      continue;
    }
    for (size_t i = 0; i < *n; ++i) {
      const net::ReceiveBatch::Datagram& d = (*received)[i];
      arrivedOn = d.info.ifindex;
      relay(d.from, d.dst, d.payload, d.info.cut, d.info.stamp);
    }
    arrivedOn = 0;
    // Sent up: the kernel may carry what comes after them.
    carrier.release();
    if (*n < net::ReceiveBatch::kCount) break;
    read += *n;
  }
  return true;
}

void Shard::keepIn(std::unique_ptr<Keeper> kept) {
  keeper = std::move(kept);
}

std::shared_ptr<Session> Shard::adopt(net::UdpSocket serverConn, const net::UdpAddr& caddr,
                                      const net::UdpAddr& daddr, ClientAddress shown) {
  if (!settings.roomCount->take()) return nullptr;
  auto session = Session::adoptSession(std::move(serverConn), caddr, settings.raddr, proxyConn,
                                       daddr, home(), shown);
  if (!session) {
    settings.roomCount->give();
    return nullptr;
  }
  return std::move(*session);
}

void Shard::fileRetired(int64_t until, std::shared_ptr<Session> session) {
  session->retire();
  // In the order of their time, as retire() files them.
  auto at = std::upper_bound(retired.begin(), retired.end(), until,
                             [](int64_t t, const Retired& r) { return t < r.until; });
  retired.insert(at, Retired{until, std::move(session)});
}

bool Shard::takeBack(net::UdpSocket serverConn, const SessionBook::Entry& entry) {
  auto session = adopt(std::move(serverConn), entry.caddr, entry.daddr, settings.shown);
  if (!session) return false;
  const int64_t now = monotonicNow();
  if (entry.state == SessionBook::State::Retired) {
    fileRetired(entry.until, session);
  } else if (auto [it, filed] = sessions.emplace(SessionKey::of(entry.caddr), session); !filed) {
    // Two of one client's sessions served (a crash came between retiring
    // one and writing it so): the other one is retired now.
    retire(std::exchange(it->second, session), now);
  }
  keeper->adopted(*session, entry);
  if (entry.state != SessionBook::State::Retired) carrier.enter(session, 0);
  publish();
  return true;
}

bool Shard::holdPort(net::UdpSocket serverConn, int64_t until) {
  auto session = adopt(std::move(serverConn), boundAddr(), net::UdpAddr{}, ClientAddress::Hidden);
  if (!session) return false;
  fileRetired(until, std::move(session));
  publish();
  return true;
}

void Shard::portsHeld(int64_t now, std::vector<std::pair<uint16_t, int64_t>>& out) const {
  for (const auto& [key, session] : sessions) {
    out.emplace_back(session->serverConn.localAddr().port(), now + retireWait(*session));
  }
  for (const auto* list : {&retired, &retiredAnswered}) {
    for (const Retired& r : *list) {
      if (r.until > now) out.emplace_back(r.session->serverConn.localAddr().port(), r.until);
    }
  }
}

void Shard::tick(int64_t now) {
  if (!settled.load(std::memory_order_acquire)) return;  // the start is not done with it
  published.tickedAt.store(now, std::memory_order_relaxed);
  carrier.tick(now);
  if (!passing && now >= nextPass) {
    passing = true;
    passBucket = 0;
    passBuckets = sessions.bucket_count();
    ++passes;
    nextPass = nextTick(nextPass, now, settings.sweepPeriod.count());
  }
  if (passing) stats.swept.add(sweep(now));
  if (sources.changed(now)) dropNotSingleHosts(now);
  closeRetired(now, kClosePerTick);
  stats.log.logDue(now);
  if (keeper) {
    countFiled(now);
    keeper->tick(now);
    if (keeper->takeFreed()) freed = true;
  }
}

void Shard::relay(const net::UdpAddr& caddr, const net::UdpAddr& daddr,
                  std::span<const std::byte> payload, bool cut, int64_t stamp) {
  // Relayed, such a datagram would circle between the relay and the target
  // (or the relay and itself) for as long as either answers.
  if (loopsBack(caddr, daddr)) {
    stats.loops.add();
    return;
  }
  if (mappedOverIpv6(caddr, daddr)) {
    stats.notAHost.add();
    return;
  }
  const SessionKey key = SessionKey::of(caddr);
  if (auto it = sessions.find(key); it != sessions.end()) {
    // Through the socket: the kernel holds the client back until it
    // learns that this one went up.
    carrier.sentUp(it->second, stamp);
    relayUp(*it->second, payload, cut);
    return;
  }
  if (!awaited.empty() && awaited.contains(key)) {
    park(key, caddr, daddr, payload, cut);
    return;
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
  if (const auto header = session.prefix(); !header.empty()) stats.headerBytes.add(header.size());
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
  if (std::exchange(freed, false) || (keeper && keeper->takeFreed())) {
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
  const size_t comingMeanwhile = static_cast<size_t>(
      recentCreations.end() -
      std::upper_bound(recentCreations.begin(), recentCreations.end(), now - meanRetireFor));
  const size_t table = sessions.size();
  const size_t waiting = retiredSize();  // their ports still held
  const size_t fits = std::min(room, failedAt);
  const size_t batch = reclaimBatch(fits);
  const size_t keep = fits - std::min(fits, batch + comingMeanwhile);
  const RoomCount& all = *settings.roomCount;
  const bool allNearlyFull = all.held() + reclaimBatch(all.capacity()) >= all.capacity();
  if (table + waiting + batch >= fits || allNearlyFull) {
    if (closeRetired(now, std::max<size_t>(batch, kCloseAtOnce)) > 0) {
      freed = false;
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
  auto session =
      Session::createSession(caddr, settings.raddr, proxyConn, daddr, home(), settings.shown);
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
  if (keeper) keeper->opened(**session);
  auto& filed = sessions.emplace(key, std::move(*session)).first->second;
  publish();
  carrier.enter(filed, arrivedOn);
  relayUp(*filed, payload, cut);
}

void Shard::roomFull(int64_t now) {
  // Only a count was asked, not the kernel, so the gate stays open: the
  // next new client finds room as soon as a retired session's time is up.
  stats.noSession.add();
  stats.failures[static_cast<size_t>(causeOf(roomFullError))].add();
  stats.log.log("dial", roomFullError, now);
}

int64_t Shard::retireWait(const Session& session) const {
  return (session.answeredAll() ? settings.retireAnsweredFor : settings.retireFor).count();
}

void Shard::retire(std::shared_ptr<Session> session, int64_t now) {
  // Out of the kernel first: what comes after reaches the socket, dropped
  // and counted there.
  carrier.leave(*session);
  session->retire();
  const bool answered = session->answeredAll();
  const int64_t wait = retireWait(*session);
  meanRetireFor += (wait - meanRetireFor) / 16;
  const int64_t until = now + wait;
  if (keeper) keeper->retired(*session, until);
  (answered ? retiredAnswered : retired).push_back({until, std::move(session)});
}

void Shard::dropNotSingleHosts(int64_t now) {
  expired.clear();
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (!sources.singleHost(it->second->caddr, now)) expired.push_back(it);
  }
  if (expired.empty()) return;
  for (auto it : expired) takeOut(it, now);
  publish();
  net::logLine("sessions: " + net::withCommas(expired.size()) +
               " let go: their clients' addresses are broadcast addresses of this host now");
}

void Shard::takeOut(SessionTable::iterator it, int64_t now) {
  std::shared_ptr<Session> session = std::move(it->second);
  sessions.erase(it);
  retire(std::move(session), now);
}

void Shard::publish() {
  published.active.store(sessions.size(), std::memory_order_relaxed);
  published.retired.store(retiredSize(), std::memory_order_relaxed);
}

size_t Shard::closeRetired(int64_t now, size_t most) {
  size_t closed = 0, unkept = 0;
  for (; closed < most; ++closed) {
    std::deque<Retired>* first = &retired;
    if (retired.empty() ||
        (!retiredAnswered.empty() && retiredAnswered.front().until < retired.front().until)) {
      first = &retiredAnswered;
    }
    if (first->empty() || first->front().until > now) break;
    Session& session = *first->front().session;
    session.close();
    // A kept session's socket stays queued, and its port taken, until the
    // keeper's next rewrite leaves it out: its room comes back then.
    if (!keeper || !keeper->closed(session)) ++unkept;
    first->pop_front();
  }
  if (closed == 0) return 0;
  publish();
  if (unkept > 0) {
    settings.roomCount->give(unkept);
    freed = true;
  }
  return closed;
}

size_t Shard::reclaimIdle(int64_t now, size_t want) {
  // One scan finds the sessions past their floors; the batch it frees
  // serves as many new clients, so each pays for a sixteenth of a scan at
  // most. Those that heard back sort after all the others.
  struct Candidate {
    bool heard;
    int64_t last;
    SessionTable::iterator it;
  };
  std::vector<Candidate> idle;
  int64_t nextEligible = INT64_MAX;  // when the first of the rest passes its floor
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    Session& session = *it->second;
    if (session.carried && now - session.lastActive() > settings.answeredFloor.count()) {
      carrier.see(session);
    }
    const int64_t last = session.lastActive();
    const bool heard = session.heardBack();
    const std::chrono::nanoseconds floor = heard                   ? settings.heardFloor
                                           : session.answeredAll() ? settings.answeredFloor
                                                                   : settings.reclaimFloor;
    if (now - last > floor.count()) {
      idle.push_back({heard, last, it});
    } else {
      nextEligible = std::min<int64_t>(nextEligible, last + floor.count() + 1);
    }
  }
  // Fewer than wanted: no scan again until another can have passed its
  // floor.
  if (idle.size() < want) noReclaimUntil = nextEligible;
  const size_t n = std::min(want, idle.size());
  if (n == 0) return 0;
  const auto first = [](const Candidate& a, const Candidate& b) {
    return a.heard != b.heard ? b.heard : a.last < b.last;
  };
  std::nth_element(idle.begin(), idle.begin() + static_cast<ptrdiff_t>(n - 1), idle.end(), first);
  int64_t youngest = 0;  // last activity of the most recent one that gave way
  for (size_t i = 0; i < n; ++i) {
    youngest = std::max(youngest, idle[i].last);
    takeOut(idle[i].it, now);
  }
  publish();
  stats.reclaimed.add(n);
  stats.log.logGaveWay(n, now - youngest, now);
  return n;
}

bool Shard::mappedOverIpv6(const net::UdpAddr& caddr, const net::UdpAddr& daddr) const {
  if (caddr.sockaddrPtr()->sa_family != AF_INET6 || caddr.family() != AF_INET) return false;
  // Where it was sent: a dual-stack listener reads an IPv4 datagram's
  // destination as IPv4-mapped too.
  const net::UdpAddr& to = daddr.hasHost() ? daddr : boundAddr();
  return to.sockaddrPtr()->sa_family == AF_INET6 && to.family() == AF_INET6 && !to.isUnspecified();
}

bool Shard::loopsBack(const net::UdpAddr& caddr, const net::UdpAddr& daddr) {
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
  return locals.isLocal(caddr, monotonicNow());
}

size_t Shard::sweep(int64_t now, size_t slice) {
  const int64_t limit = settings.idleLimit.count();
  // A table rehashed since the pass began is scanned again from the start:
  // a session can only be found idle once, as it leaves the table then.
  if (sessions.bucket_count() != passBuckets) {
    passBuckets = sessions.bucket_count();
    passBucket = 0;
  }
  expired.clear();
  const size_t end = passBucket + std::min(slice, passBuckets - std::min(passBucket, passBuckets));
  for (; passBucket < end; ++passBucket) {
    for (auto it = sessions.begin(passBucket); it != sessions.end(passBucket); ++it) {
      Session& session = *it->second;
      if (now - session.lastActive() <= limit) continue;
      // Idle as far as the sockets tell: the kernel may have carried more.
      // Its stamps are on the same clock and may be newer than `now`: the
      // difference is signed.
      if (session.carried) {
        carrier.see(session);
        if (now - session.lastActive() <= limit) continue;
      }
      expired.push_back(sessions.find(it->first));
    }
  }
  if (passBucket >= passBuckets) passing = false;
  for (auto it : expired) takeOut(it, now);
  if (!expired.empty()) publish();
  return expired.size();
}

}  // namespace ferngate::udpproxy
