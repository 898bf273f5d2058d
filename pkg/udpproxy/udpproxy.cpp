#include "udpproxy/udpproxy.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "net/clock.hpp"
#include "net/cpus.hpp"
#include "net/fd_passing.hpp"
#include "net/format.hpp"
#include "net/host.hpp"
#include "net/log.hpp"
#include "net/shared_map.hpp"
#include "udpproxy/limits.hpp"
#include "udpproxy/metrics.hpp"
#include "udpproxy/room.hpp"

namespace ferngate::udpproxy {

namespace {

using net::monotonicNow;

// A key for the table's hash that those who choose source addresses cannot
// know. Without the system's random bytes, the clock's will do.
uint64_t hashKey() {
  uint64_t key = 0;
  if (getrandom(&key, sizeof key, GRND_NONBLOCK) != sizeof key) {
    key = static_cast<uint64_t>(monotonicNow());
  }
  return key;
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
  return laddr.isUnspecified() && net::isLocalAddress(target);
}

// What the relay's stored descriptors are named: the book, and the queues
// of each shard's journal, "sessions-G-K-base-in" and the like for shard K
// of the relay's generation G.
constexpr std::string_view kBookName = "sessions-book";
constexpr std::string_view kQueuePrefix = "sessions-";
// And the steering key, so that the next relay over as many sockets keeps
// every client on its socket: what a client sent before the restart waits
// in the same queue as what it sends after, and goes up first.
constexpr std::string_view kSteeringName = "sessions-steering";

struct StoredSteering {
  static constexpr uint32_t kMagic = 0x66677331;  // "fgs1"
  uint32_t magic = kMagic;
  uint32_t sockets = 0;
  net::SteeringKey key;
};

}  // namespace

net::Result<std::unique_ptr<Client>> Client::New(std::string_view port, std::string_view target) {
  return make(port, target, net::usableCpus());
}

net::Result<std::unique_ptr<Client>> Client::make(std::string_view port, std::string_view target,
                                                  size_t shards) {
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
  return std::make_unique<Client>(Key{}, *laddr, *raddr, std::max<size_t>(shards, 1));
}

Client::Client(Key, const net::UdpAddr& laddr, const net::UdpAddr& raddr, size_t shards)
    : laddr(laddr), raddr(raddr), telemetry(std::make_shared<Telemetry>(shards, raddr)) {}

Client::~Client() {
  shuttingDown.store(true, std::memory_order_release);
  stop();
  takingBack.join();
  watcher.join();
  poller.reset();  // the shards' threads are gone before the sessions
  shards.clear();
}

net::Result<void> Client::ListenAndServe(const std::function<void()>& ready) {
  if (auto begun = start(); !begun) return begun;
  if (ready) ready();
  if (!shuttingDown.load(std::memory_order_acquire)) serve();
  poller->stop();
  poller->join();
  // No relay vouches for the entries any more: the kernel leaves every
  // datagram to the sockets, kept for the next relay or closed.
  if (fastPath) {
    fastPath->lapse();
    fastPath->clear();
  }
  leavePorts();
  return {};
}

void Client::Shutdown() {
  shuttingDown.store(true, std::memory_order_release);
  // Before start() is done, ListenAndServe sees the flag instead.
  if (started.load(std::memory_order_acquire)) poller->stop();
}

net::Result<void> Client::checkTransparent() const {
  auto failed = [&](const std::string& why) {
    return std::unexpected(net::socketError("listen", &laddr, nullptr, "transparent: " + why));
  };
  const int family = raddr.hasHost() ? raddr.family() : AF_INET;
  if (auto allowed = net::UdpSocket::probeTransparent(family); !allowed) {
    return failed(allowed.error().text() +
                  " (binding a session to its client's address needs CAP_NET_ADMIN)");
  }
  if (net::deliversOtherHostsLocally(family) == false) {
    return failed(std::string("no route delivers the target's answers to the clients' addresses "
                              "to this host (ip route add local ") +
                  (family == AF_INET6 ? "::/0" : "0.0.0.0/0") +
                  " dev lo table 100, and a rule that selects it; see contrib/transparent)");
  }
  return {};
}

net::Result<void> Client::start() {
  if (shown == ClientAddress::Transparent) {
    if (auto fits = checkTransparent(); !fits) return fits;
    // Each session's port is its client's own, so whatever comes to it late
    // is its client's: a removed session need not hold it.
    retireFor = std::chrono::nanoseconds(0);
    retireAnsweredFor = std::chrono::nanoseconds(0);
  }
  size_t count = std::min(telemetry->shards.size(), shardsAfforded());
  steering = net::SteeringKey::random();
  // The same sockets, as many shards: the group keeps its key, so no client
  // moves. Attached again all the same, since a crash can come between a
  // relay attaching a new key and storing it.
  if (auto earlier = takeEarlierSteering();
      earlier && earlier->second == count && inherited.size() == count) {
    steering = earlier->first;
  }
  net::Result<std::vector<net::UdpSocket>> group = std::vector<net::UdpSocket>{};
  std::vector<net::UdpSocket> leaving;  // handed over beyond the shards this relay may run
  if (!inherited.empty()) {
    group = net::UdpSocket::adoptGroup(std::move(inherited), laddr, steering, count);
    inherited.clear();
    if (!group) {
      net::logLine(group.error().text() + "; binding new ones");
    } else {
      const size_t handed = group->size();
      if (handed < count) {
        // More CPUs than before: the group grows to a shard for each.
        if (auto grown = net::UdpSocket::growGroup(*group, laddr, count, steering); !grown) {
          net::logLine(grown.error().text() + "; serving on the " + std::to_string(handed) +
                       " listening sockets handed over, one shard each, though " +
                       std::to_string(count) + " CPUs are usable");
        } else {
          net::logLine("listen udp " + laddr.toString() + ": " + std::to_string(handed) +
                       (handed == 1 ? " listening socket" : " listening sockets") +
                       " handed over, " + std::to_string(count - handed) +
                       " more bound: a shard for each of " + std::to_string(count) +
                       " usable CPUs");
        }
      }
      if (handed > count) {
        net::logLine("listen udp " + laddr.toString() + ": " + std::to_string(handed) +
                     " listening sockets handed over, " + std::to_string(count) +
                     " usable CPUs: the sockets beyond a shard each are read and closed");
      }
      count = std::min(count, group->size());
      leaving.assign(std::make_move_iterator(group->begin() + static_cast<ptrdiff_t>(count)),
                     std::make_move_iterator(group->end()));
      group->erase(group->begin() + static_cast<ptrdiff_t>(count), group->end());
    }
  }
  if (!group || group->empty()) group = net::UdpSocket::listenGroup(laddr, count, steering);
  if (!group) return std::unexpected(std::move(group.error()));
  if (store) keepSteering(count);
  auto failed = [&](const net::Error& e) {
    return std::unexpected(net::socketError("listen", &laddr, nullptr, e.text()));
  };
  // Reader i is shard i's thread (the first runs on the caller's), and
  // reader count + i the thread that reads its answers.
  auto readers = net::Poller::start(2 * count, net::Poller::First::OnCaller, [count](size_t i) {
    return i < count ? "fg-reader-" + std::to_string(i) : "fg-answers-" + std::to_string(i - count);
  });
  if (!readers) return failed(readers.error());
  poller = std::move(*readers);
  // Descriptors and ports are the host's, and the steering spreads clients
  // evenly: each shard has an even share of the room, and the shards
  // together never hold more than all of it. Each shard's two timers and
  // its watch of the host's addresses, and the group watch's wake-up, are
  // to come; where sessions are kept, four queue
  // ends for each shard and the book too, and what an earlier relay kept
  // goes once taken back.
  const auto timers = static_cast<ptrdiff_t>(3 * count + 1);
  //
  // Kept sessions need more. Each kept socket is queued in flight, and
  // without privileges the kernel refuses a message once the user's
  // sockets in flight (of all the relays of the unit's user) pass the
  // same descriptor limit: on top of one copy of each session, each
  // shard's rewrite queues up to Journal::kMostExtraCopies again before it
  // drops the old copies, and the take-back a message (read into this
  // process too, then dropped). The room leaves that much, so no write
  // finds the cap: a message that does is kept for the next write, and a
  // crash meanwhile would lose it.
  const ptrdiff_t keeping = store ? static_cast<ptrdiff_t>(4 * count + 1 + net::kMaxPassedFds +
                                                           Journal::kMostExtraCopies * count) -
                                        static_cast<ptrdiff_t>(handedSessions.size())
                                  : 0;
  // A session bound on a port of the listening sockets' chain of the
  // kernel's table would, as it connects, hide them from a lookup for a
  // moment: sessions keep off those ports, and the room counts without them.
  const net::UdpAddr& bound = group->front().localAddr();
  const net::ListenerChain chain =
      bound.isUnspecified() ? net::listenerChain(bound.port()) : net::ListenerChain{};
  RoomLimit limit = roomLimit(timers + keeping, chain);
  if (!limit.assumed.empty()) net::logLine("room: " + limit.assumed);
  room = std::make_shared<RoomCount>(std::move(limit));
  if (store) book = openBook();
  // Whatever an earlier relay entered is gone before this one vouches.
  if (fastPath) {
    fastPath->clear();
    fastPath->renew(monotonicNow() + net::kFastPathLease);
  }
  const ShardSettings settings{.raddr = raddr,
                               .idleLimit = idleLimit,
                               .sweepPeriod = sweepPeriod,
                               .reclaimFloor = reclaimFloor,
                               .answeredFloor = std::min(answeredFloor, reclaimFloor),
                               .heardFloor = std::max(heardFloor, reclaimFloor),
                               .retireFor = retireFor,
                               .retireAnsweredFor = std::min(retireAnsweredFor, retireFor),
                               .room = std::max<size_t>(1, room->capacity() / count),
                               .hashKey = hashKey(),
                               .roomCount = room,
                               .shown = shown,
                               .listenerChain = chain,
                               .fastPath = fastPath};
  for (size_t i = 0; i < count; ++i) {
    shards.push_back(std::make_shared<Shard>(i, count + i, std::move((*group)[i]), settings,
                                             *poller, telemetry));
  }
  // Each shard's timer on its own thread (it waits for handOn()), and a
  // timer on each answers' thread for its folded lines.
  auto every = [&](size_t reader, std::chrono::nanoseconds period,
                   std::function<bool()> work) -> net::Result<void> {
    auto timer = net::Timer::every(period);
    if (!timer) return std::unexpected(std::move(timer.error()));
    auto periodic = std::make_shared<net::Periodic>(std::move(*timer), std::move(work));
    const int fd = periodic->fd();
    return poller->add(reader, fd, std::move(periodic));
  };
  for (size_t i = 0; i < count; ++i) {
    std::weak_ptr<Shard> shard = shards[i];
    auto ticking = every(i, Shard::tickPeriod(settings), [shard] {
      auto owner = shard.lock();
      if (owner) owner->tick(monotonicNow());
      return owner != nullptr;
    });
    if (!ticking) return failed(ticking.error());
    // As often as the shard's own, so that the health check sees it run.
    auto flushing = every(count + i, Shard::tickPeriod(settings), [t = telemetry, shard, i] {
      const int64_t now = monotonicNow();
      t->shards[i].down.log.logDue(now);
      auto owner = shard.lock();
      if (owner) owner->answersBeat(now);
      return owner != nullptr;
    });
    if (!flushing) return failed(flushing.error());
  }
  // Whether others joined the address is asked of the kernel's socket
  // diagnostics (or read from /proc/net/udp, which lists every UDP socket
  // of the host, where those are missing): either takes a while among tens
  // of thousands of sessions, so it runs on a thread of its own, never on a
  // shard's. A single socket is bound without
  // SO_REUSEPORT: nobody can join it.
  if (count > 1) {
    auto wake = net::Wakeup::make();
    if (!wake) return failed(wake.error());
    watchStop.emplace(std::move(*wake));
    auto thread = net::startThread("fg-watch", net::kThreadStack, [this] {
      while (!watchStop->waitUntil(monotonicNow() + sweepPeriod.count())) checkGroup();
    });
    if (!thread) return failed(thread.error());
    watcher = std::move(*thread);
  }
  if (book) keepAndAwait();
  holdEarlierPorts();
  // No shard reads its socket before this, so what came early is relayed
  // first, in order.
  if (count > 1) settleStartWindow();
  // The last first, so that the group's other sockets keep their places.
  for (; !leaving.empty(); leaving.pop_back()) settle(leaving.back());
  if (!earlierQueues.empty()) {
    takeBackCount = std::make_shared<TakeBackCount>();
    for (const auto& shard : shards) {
      if (auto opened = shard->openInbox(takeBackCount); !opened) return failed(opened.error());
    }
  }
  for (const auto& shard : shards) shard->handOn();
  for (size_t i = 0; i < count; ++i) {
    if (auto added = poller->add(i, shards[i]->fd(), shards[i]); !added) {
      return failed(added.error());
    }
  }
  started.store(true, std::memory_order_release);
  // The clients are served from now on; their kept sessions come back
  // meanwhile, and a client whose session is still on its way waits for it.
  if (!earlierQueues.empty()) {
    auto thread = net::startThread("fg-takeback", net::kThreadStack, [this] { takeBack(); });
    if (!thread) return failed(thread.error());
    takingBack = std::move(*thread);
  }
  return {};
}

std::vector<int> Client::listeningFds() const {
  std::vector<int> fds;
  for (const auto& shard : shards) fds.push_back(shard->fd());
  return fds;
}

namespace {

// The ports file: a first line naming it and its layout, the target, then
// a line for each port, with the wall-clock time in milliseconds until
// which it must stay out of reach (the monotonic clock does not outlive a
// reboot; a time further away than retireFor counts as retireFor).
constexpr std::string_view kPortsHeader = "ferngate-ports 1";

int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Client::holdEarlierPorts() {
  if (portsPath.empty()) return;
  std::ifstream in(portsPath);
  if (!in) return;
  std::string header, word, target;
  std::getline(in, header);
  in >> word >> target;
  std::vector<std::pair<uint16_t, int64_t>> ports;
  unsigned port = 0;
  int64_t until = 0;
  while (in >> port >> until) {
    if (port > 0 && port <= 65535) ports.emplace_back(static_cast<uint16_t>(port), until);
  }
  in.close();
  ::unlink(portsPath.c_str());
  // Sessions handed over hold their own ports; a port towards another
  // target can take no answer of this one's; a transparent session's port
  // is its client's own.
  if (header != kPortsHeader || word != "target" || target != raddr.toString() ||
      !earlierQueues.empty() || shown == ClientAddress::Transparent) {
    return;
  }
  const int64_t wallNow = wallMillis();
  const int64_t now = monotonicNow();
  const int64_t most = std::chrono::duration_cast<std::chrono::milliseconds>(retireFor).count();
  size_t held = 0, next = 0;
  int64_t longest = 0;
  for (const auto& [p, at] : ports) {
    const int64_t left = std::min(at - wallNow, most);
    if (left <= 0) continue;
    auto sock = net::UdpSocket::dialOnPort(raddr, p);
    if (!sock) continue;  // another socket has it: no new session can either
    const int64_t heldUntil = now + left * 1'000'000;
    if (!shards[next++ % shards.size()]->holdPort(std::move(*sock), heldUntil)) break;
    ++held;
    longest = std::max(longest, left);
  }
  if (held == 0) return;
  net::logLine("sessions: " + net::withCommas(held) + (held == 1 ? " port" : " ports") +
               " of the last run held for up to " + std::to_string((longest + 999) / 1000) +
               " s, for the answers still due to them");
}

void Client::leavePorts() const {
  if (portsPath.empty() || shards.empty()) return;
  std::vector<std::pair<uint16_t, int64_t>> ports;
  const int64_t now = monotonicNow();
  for (const auto& shard : shards) shard->portsHeld(now, ports);
  const std::string writing = portsPath + ".new";
  ::unlink(portsPath.c_str());
  if (ports.empty()) return;
  const int64_t wallNow = wallMillis();
  std::string text = std::string(kPortsHeader) + "\ntarget " + raddr.toString() + "\n";
  for (const auto& [port, until] : ports) {
    text += std::to_string(port) + ' ' + std::to_string(wallNow + (until - now) / 1'000'000) + '\n';
  }
  net::UniqueFd fd(
      ::open(writing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool written = static_cast<bool>(fd);
  for (size_t at = 0; written && at < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
    written = n > 0 || (n < 0 && errno == EINTR);
    if (n > 0) at += static_cast<size_t>(n);
  }
  if (!written) {
    const int err = errno;
    net::logLine(std::string("sessions: the ") + (ports.size() == 1 ? "port" : "ports") + " of " +
                 net::withCommas(ports.size()) +
                 (ports.size() == 1 ? " session is" : " sessions are") +
                 " not left for the next relay: " + (fd ? "write " : "open ") + writing + ": " +
                 net::errnoMessage(err));
    ::unlink(writing.c_str());
    return;
  }
  fd.reset();
  if (::rename(writing.c_str(), portsPath.c_str()) != 0) ::unlink(writing.c_str());
}

std::optional<std::pair<net::SteeringKey, size_t>> Client::takeEarlierSteering() {
  std::optional<std::pair<net::SteeringKey, size_t>> found;
  for (auto it = handedSessions.begin(); it != handedSessions.end();) {
    if (it->name != kSteeringName) {
      ++it;
      continue;
    }
    if (auto map = net::SharedMap::adopt(std::move(it->fd), sizeof(StoredSteering)); map) {
      StoredSteering stored;
      std::memcpy(&stored, map->bytes().data(), sizeof stored);
      const bool odd = std::all_of(stored.key.mul.begin(), stored.key.mul.end(),
                                   [](uint32_t m) { return (m & 1) != 0; });
      if (stored.magic == StoredSteering::kMagic && odd && stored.sockets > 0) {
        found = {stored.key, stored.sockets};
      }
    }
    it = handedSessions.erase(it);
  }
  return found;
}

void Client::keepSteering(size_t sockets) {
  auto map = net::SharedMap::create(std::string(kSteeringName).c_str(), sizeof(StoredSteering));
  store->forget(std::string(kSteeringName));
  if (!map) return;  // the next relay keys afresh
  const StoredSteering stored{.sockets = static_cast<uint32_t>(sockets), .key = steering};
  std::memcpy(map->bytes().data(), &stored, sizeof stored);
  store->keep(std::string(kSteeringName), map->fd());
}

std::shared_ptr<SessionBook> Client::openBook() {
  std::shared_ptr<SessionBook> opened;
  size_t books = 0;
  std::string why;
  // Normally one; a build that stored a new book beside an old one under
  // the same name left two.
  for (auto& h : handedSessions) {
    if (h.name != kBookName || !h.fd) continue;
    ++books;
    auto earlier = SessionBook::adopt(std::move(h.fd));
    if (!earlier) {
      if (!notTaking) notTaking = LetGo::Book;
      why = earlier.error().text();
    } else if (auto misfit = earlier->misfit(laddr, raddr, shown); misfit) {
      // Read still, to count the sessions let go.
      if (!notTaking || *notTaking == LetGo::Book) notTaking = misfit->cause;
      why = std::move(misfit->why);
      earlierBook = std::make_shared<SessionBook>(std::move(*earlier));
    } else if (!opened) {
      // One of the layout before goes on in that layout, so that a crash
      // while its sessions come back loses none of them.
      opened = std::make_shared<SessionBook>(std::move(*earlier));
    }
  }
  if (opened) {
    notTaking.reset();
    earlierBook.reset();
  } else if (notTaking) {
    net::logLine("sessions: not taking back the sessions handed over: " + why);
  }
  if (!opened) {
    auto made = SessionBook::create(laddr, raddr, shown);
    if (!made) {
      net::logLine("sessions: no book for the next relay: " + made.error().text() +
                   "; sessions will not outlast a restart");
      if (!notTaking) notTaking = LetGo::Book;
      return nullptr;
    }
    opened = std::make_shared<SessionBook>(std::move(*made));
  }
  // The store keeps one copy of each file, so a book taken back alone is
  // there already. Any other goes: a later start would find it again.
  if (!(books == 1 && !notTaking)) {
    store->forget(std::string(kBookName));
    store->keep(std::string(kBookName), opened->fd());
  }
  return opened;
}

void Client::keepAndAwait() {
  // The ends that hold the earlier relay's queues ("sessions-G-K-base-out"
  // and the like); nothing is written to them any more, so the ends to
  // write ("-in") are closed.
  unsigned long generation = 0;
  for (auto& h : handedSessions) {
    if (h.name == kBookName) continue;
    earlierNames.push_back(h.name);
    const std::string_view name = h.name;
    unsigned long g = 0;
    const std::string_view rest = name.substr(std::min(name.size(), kQueuePrefix.size()));
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), g);
    if (!name.starts_with(kQueuePrefix) || ec != std::errc{}) continue;
    generation = std::max(generation, g + 1);
    if (name.ends_with("-out")) earlierQueues.push_back(std::move(h.fd));
  }
  handedSessions.clear();
  // This relay's own queues come first, stored before the earlier ones are
  // read: from here on each session is queued somewhere at every moment.
  for (size_t i = 0; i < shards.size(); ++i) {
    auto base = net::datagramPair();
    auto recent = net::datagramPair();
    if (!base || !recent) {
      net::logLine("sessions: " + (base ? recent : base).error().text() +
                   "; sessions will not outlast a restart");
      // A shard without a journal keeps nothing: the earlier relay's
      // sessions are let go with their queues, for want of descriptors.
      notTaking = LetGo::Room;
      break;
    }
    const std::string prefix =
        std::string(kQueuePrefix) + std::to_string(generation) + "-" + std::to_string(i);
    store->keep(prefix + "-base-in", base->in.get());
    store->keep(prefix + "-base-out", base->out.get());
    store->keep(prefix + "-recent-in", recent->in.get());
    store->keep(prefix + "-recent-out", recent->out.get());
    shards[i]->keepIn(
        std::make_unique<Keeper>(Journal(std::move(*base), std::move(*recent)), book, room));
  }
  if (notTaking || earlierQueues.empty()) return;
  // Every client the book says was served waits on its shard for its
  // session, which the take-back brings.
  const auto count = static_cast<uint32_t>(shards.size());
  for (uint32_t port = 1; port < 65536; ++port) {
    const SessionBook::Entry entry = book->read(static_cast<uint16_t>(port));
    if (entry.state != SessionBook::State::Live || entry.caddr.port() == 0) continue;
    const int family = entry.caddr.family();
    if (family != AF_INET && family != AF_INET6) continue;
    shards[net::steer(steering, entry.caddr, count)]->await(entry.caddr);
  }
}

void Client::takeBack() {
  const int64_t now = monotonicNow();
  std::vector<bool> seen(65536);
  std::set<std::string> seenBound;  // transparent: sockets by their client's address
  const auto count = static_cast<uint32_t>(shards.size());
  const bool transparent = shown == ClientAddress::Transparent;
  const net::UdpAddr& listening = shards.front()->boundAddr();
  std::array<uint64_t, kLetGoCauses> gone{};
  auto letGo = [&](LetGo cause) { ++gone[static_cast<size_t>(cause)]; };
  // The entries of the earlier relay's sessions: in its own book where
  // that does not fit this relay, else in the book this relay goes on with.
  const SessionBook* reading = earlierBook ? earlierBook.get() : book.get();
  std::vector<std::vector<KeptSession>> batches(count);
  auto takeOne = [&](net::UniqueFd fd) {
    const auto local = net::UdpSocket::boundAddress(fd.get());
    if (!local) return letGo(LetGo::Socket);
    // The same socket, queued twice. A transparent session's port is its
    // client's, which other clients may share: its address names it.
    const uint16_t port = local->port();
    if (transparent ? !seenBound.insert(local->toString()).second : seen[port]) return;
    seen[port] = true;
    SessionBook::Entry entry = reading != nullptr ? reading->read(port) : SessionBook::Entry{};
    if (transparent && !(entry.caddr == *local)) {
      // Another client of the same port wrote the entry last; the socket
      // itself is bound to its client's address.
      entry = {
          SessionBook::State::Live, 0, local->inFamily(listening.sockaddrPtr()->sa_family), {}};
    }
    // A retired session serves nobody: it holds its port against late
    // answers, and one whose time is up is closed like any other.
    const bool live = entry.state == SessionBook::State::Live;
    if (notTaking) {
      // An unreadable book tells nothing of its sessions: each counts.
      if (live || *notTaking == LetGo::Book) letGo(*notTaking);
      return;
    }
    auto sock = net::UdpSocket::adoptDialed(std::move(fd), raddr, *local);
    if (!sock) {
      if (live) letGo(LetGo::Target);
      book->free(port, entry.caddr);
      return;
    }
    const bool serves = live || (entry.state == SessionBook::State::Retired && entry.until > now);
    const int family = entry.caddr.family();
    const bool fits = (family == AF_INET || family == AF_INET6) && entry.caddr.port() != 0;
    if (serves && !fits) letGo(LetGo::Socket);
    if (!serves || !fits) {
      book->free(port, entry.caddr);
      return;
    }
    batches[net::steer(steering, entry.caddr, count)].push_back({std::move(*sock), entry});
  };
  uint64_t delivered = 0;
  // Hands each shard what it has of this message, and waits until all of
  // them have filed theirs; false when the relay stops meanwhile.
  auto handOver = [&](bool last) {
    for (uint32_t i = 0; i < count; ++i) {
      if (batches[i].empty() && !last) continue;
      shards[i]->deliver(std::exchange(batches[i], {}), last);
      ++delivered;
    }
    return takeBackCount->awaitFiled(
        delivered, [this] { return shuttingDown.load(std::memory_order_acquire); });
  };
  size_t lost = 0;
  for (const auto& queue : earlierQueues) {
    // A relay that stops meanwhile leaves the rest where it was, for the
    // next one.
    const QueueRead read =
        readKept(queue.get(), {}, takeOne, [&] { return notTaking || handOver(false); });
    lost += read.lost;
    if (read.stopped) return;
  }
  if (lost > 0) {
    gone[static_cast<size_t>(LetGo::Room)] += lost;
    net::logLine("sessions: " + net::withCommas(lost) +
                 " kept sockets could not be opened: no descriptor was free");
  }
  if (!notTaking && !handOver(true)) return;
  for (const auto& name : earlierNames) store->forget(name);
  earlierQueues.clear();
  earlierBook.reset();
  gone[static_cast<size_t>(LetGo::Room)] += takeBackCount->roomless();
  for (size_t i = 0; i < kLetGoCauses; ++i) letGone[i].store(gone[i], std::memory_order_relaxed);
  takenBack.store(takeBackCount->taken(), std::memory_order_relaxed);
  sayTakenBack();
}

void Client::sayTakenBack() const {
  uint64_t gone = 0;
  std::string causes;
  for (size_t i = 0; i < kLetGoCauses; ++i) {
    if (letGone[i].load(std::memory_order_relaxed) == 0) continue;
    gone += letGone[i].load(std::memory_order_relaxed);
    causes += (causes.empty() ? "" : ", ") +
              net::withCommas(letGone[i].load(std::memory_order_relaxed)) + " " +
              letGoWords(static_cast<LetGo>(i));
  }
  const uint64_t taken = takenBack.load(std::memory_order_relaxed);
  if (taken == 0 && gone == 0) return;
  net::logLine("sessions: " + net::withCommas(taken) + " taken back from the last run" +
               (gone > 0 ? ", " + net::withCommas(gone) + " let go: " + causes : std::string()));
}

void Client::settleStartWindow() {
  for (const auto& shard : shards) settle(shard->listener());
}

void Client::settle(const net::UdpSocket& listener) {
  std::array<std::byte, kMaxDatagram> buf;
  net::UdpAddr caddr, daddr;
  net::ReadInfo info;
  const auto count = static_cast<uint32_t>(shards.size());
  // What is queued now, and no more: a client that floods the address from
  // the first moment would otherwise keep the queue from ever running dry,
  // and the relay from ever serving. Whatever comes later is steered right
  // and read by its shard. No datagram takes less than kLeastTruesize bytes
  // of a queue, so this is at least as many as are queued.
  constexpr size_t kLeastTruesize = 256;
  for (size_t budget = listener.queuedBytes() / kLeastTruesize + 1; budget > 0; --budget) {
    auto n = listener.readFromIfAny(buf, caddr, &daddr, &info);
    if (!n || !*n) break;  // a failed read is the shard's to see again
    shards[net::steer(steering, caddr, count)]->relay(
        caddr, daddr, std::span<const std::byte>(buf.data(), **n), info.cut);
  }
}

void Client::checkGroup() {
  std::vector<int> fds;
  for (const auto& shard : shards) fds.push_back(shard->fd());
  const size_t others = net::othersBoundTo(shards.front()->boundAddr(), fds);
  if (others == strangers) return;
  strangers = others;
  const net::UdpAddr& bound = shards.front()->boundAddr();
  net::logLine(net::socketError("listen", &bound, nullptr,
                                others == 0 ? std::string("no other socket on the address any more")
                                            : net::withCommas(others) +
                                                  (others == 1 ? " socket" : " sockets") +
                                                  " of another process joined the address")
                   .text());
}

void Client::serve() {
  poller->run();
}

std::string Client::Metrics() const {
  Gauges now;
  if (started.load(std::memory_order_acquire)) {
    now.room = room->capacity();
    now.roomLeft = room->left();
    for (const auto& shard : shards) {
      now.active += shard->sessionCount();
      now.retired += shard->retiredCount();
      // Read now, not from the last datagram: a burst the kernel dropped
      // shows even when nothing came after it.
      now.listenDrops += shard->listener().kernelDrops();
    }
    now.takenBack = takenBack.load(std::memory_order_relaxed);
    for (size_t i = 0; i < kLetGoCauses; ++i) {
      now.letGone[i] = letGone[i].load(std::memory_order_relaxed);
    }
  }
  now.process = net::processStats();
  now.startTime = startedAt;
  if (fastPath) {
    now.carried = fastPath->totals();
    now.carrying = true;
  }
  return metricsText(*telemetry, now);
}

size_t Client::activeSessions() const {
  size_t n = 0;
  for (const auto& shard : shards) n += shard->sessionCount();
  return n;
}

Client::Health Client::Healthy(int64_t now) const {
  if (shuttingDown.load(std::memory_order_acquire)) return {false, "stopping"};
  if (!started.load(std::memory_order_acquire)) return {false, "starting"};
  // A thread whose timer has not run for this long is held up, or gone.
  constexpr int64_t kStale = 1'000'000'000;
  for (size_t i = 0; i < shards.size(); ++i) {
    const int64_t ticked = shards[i]->tickedAt(), answered = shards[i]->answersAt();
    for (const auto& [at, whose] :
         {std::pair{ticked, "thread"}, std::pair{answered, "answers' thread"}}) {
      if (at != 0 && now - at > kStale) {
        return {false, "shard " + std::to_string(i) + "'s " + whose + " has not run for " +
                           std::to_string((now - at) / 1'000'000) + " ms"};
      }
    }
    // Not yet run at all: the start is a moment ago.
    if (ticked == 0 || answered == 0) return {false, "starting"};
  }
  const size_t sessions = activeSessions();
  std::string how = net::withCommas(shards.size()) +
                    (shards.size() == 1 ? " shard, " : " shards, ") + net::withCommas(sessions) +
                    (sessions == 1 ? " session, " : " sessions, ") + net::withCommas(room->left()) +
                    " of " + net::withCommas(room->capacity()) + " places left";
  if (const uint64_t refusals = telemetry->target.refusingFor(telemetry->refusals());
      refusals > 0) {
    how +=
        "; the target refused " + net::withCommas(refusals) + " datagrams since it last answered";
  }
  if (const int64_t since = drainingSince.load(std::memory_order_acquire); since != 0) {
    return {false,
            "draining since " + std::to_string((now - since) / 1'000'000'000) + " s: " + how};
  }
  return {true, "serving: " + how};
}

namespace {

// "12 s", or "0.3 s" below ten seconds.
std::string seconds(int64_t ns) {
  if (ns >= 10'000'000'000)
    return net::withCommas(static_cast<uint64_t>(ns / 1'000'000'000)) + " s";
  const int64_t tenths = ns / 100'000'000;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") +
         " s";
}

}  // namespace

void Client::Drain(std::chrono::nanoseconds idle, std::chrono::nanoseconds deadline) {
  if (drainingSince.load(std::memory_order_acquire) != 0) return;
  drainIdle = idle.count();
  drainDeadline = deadline.count();
  const int64_t now = monotonicNow();
  drainQuietSince = now;
  drainingSince.store(now, std::memory_order_release);
  net::logLine(
      "drain: the health check says 503 from now on, and every client is still served; "
      "the relay ends once nothing has been relayed for " +
      seconds(drainIdle) + ", or in " + seconds(drainDeadline));
}

bool Client::Drained(int64_t now) {
  const int64_t since = drainingSince.load(std::memory_order_acquire);
  if (since == 0) return false;
  if (drainOver) return true;
  // Either path: what the kernel carries is relayed as much as the rest.
  uint64_t relayed = telemetry->relayed();
  if (fastPath) {
    const auto carried = fastPath->totals();
    relayed += carried.upDatagrams + carried.downDatagrams;
  }
  if (relayed != drainSeen) {
    drainSeen = relayed;
    drainQuietSince = now;
  }
  const bool quiet = now - drainQuietSince >= drainIdle;
  if (!quiet && now - since < drainDeadline) return false;
  const size_t sessions = started.load(std::memory_order_acquire) ? activeSessions() : 0;
  const std::string held = net::withCommas(sessions) + (sessions == 1 ? " session" : " sessions");
  if (quiet) {
    net::logLine("drain: done, nothing relayed for " + seconds(now - drainQuietSince) + "; " +
                 held + " let go");
  } else {
    net::logLine("drain: done at its deadline, " + seconds(now - since) + " after it began; " +
                 held + " let go, the last datagram " + seconds(now - drainQuietSince) + " ago");
  }
  drainOver = true;
  return true;
}

void Client::stop() {
  if (poller) poller->stop();
  if (watchStop) watchStop->notify();
}

}  // namespace ferngate::udpproxy
