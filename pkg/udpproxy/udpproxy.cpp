#include "udpproxy/udpproxy.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "net/clock.hpp"
#include "net/cpus.hpp"
#include "net/format.hpp"
#include "net/log.hpp"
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

}  // namespace

int64_t nextTick(int64_t due, int64_t now, int64_t period) {
  int64_t next = due + period;
  if (next <= now) next += (now - next) / period * period;
  return next;
}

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
  stop();
  pruner.join();
  poller.reset();  // the shards' threads are gone before the sessions
  shards.clear();
}

net::Error Client::ListenAndServe(const std::function<void()>& ready) {
  if (auto begun = start(); !begun) return std::move(begun.error());
  if (ready) ready();
  serve();
  // Only stop() ends the first shard, and only the test peer, which runs
  // serve() itself, calls it.
  std::abort();
}

net::Result<void> Client::start() {
  size_t count = std::min(telemetry->loops.size(), shardsAfforded());
  steering = net::SteeringKey::random();
  net::Result<std::vector<net::UdpSocket>> group = std::vector<net::UdpSocket>{};
  if (!inherited.empty()) {
    const size_t handed = inherited.size();
    if (handed <= telemetry->loops.size()) {
      group = net::UdpSocket::adoptGroup(std::move(inherited), laddr, steering);
    } else {
      group = std::unexpected(
          net::socketError("listen", &laddr, nullptr,
                           std::to_string(handed) + " sockets handed over, more than " +
                               std::to_string(telemetry->loops.size()) + " shards"));
    }
    inherited.clear();
    if (!group) {
      net::logLine(group.error().text + "; binding new ones");
    } else {
      count = group->size();
    }
  }
  if (!group || group->empty()) group = net::UdpSocket::listenGroup(laddr, count, steering);
  if (!group) return std::unexpected(std::move(group.error()));
  auto failed = [&](const net::Error& e) {
    return std::unexpected(net::socketError("listen", &laddr, nullptr, e.text));
  };
  auto readers = net::Poller::start(count, net::Poller::First::OnCaller);
  if (!readers) return failed(readers.error());
  poller = std::move(*readers);
  // Descriptors and ports are the host's, and the steering spreads clients
  // evenly: each shard has an even share of the room, and the shards
  // together never hold more than all of it.
  RoomLimit limit = roomLimit();
  if (!limit.assumed.empty()) net::logLine("room: " + limit.assumed);
  room = std::make_shared<RoomCount>(std::move(limit));
  const ShardSettings settings{.raddr = raddr,
                               .idleLimit = idleLimit,
                               .reclaimFloor = reclaimFloor,
                               .retireFor = retireFor,
                               .room = std::max<size_t>(1, room->capacity() / count),
                               .hashKey = hashKey(),
                               .roomCount = room};
  for (size_t i = 0; i < count; ++i) {
    shards.push_back(
        std::make_shared<Shard>(i, std::move((*group)[i]), settings, *poller, telemetry));
  }
  // No shard reads its socket before this, so what came early is relayed
  // first, in order.
  if (count > 1) settleStartWindow();
  for (size_t i = 0; i < count; ++i) {
    if (auto added = poller->add(i, shards[i]->fd(), shards[i]); !added) {
      return failed(added.error());
    }
  }
  started.store(true, std::memory_order_release);
  auto wake = net::Wakeup::make();
  if (!wake) return failed(wake.error());
  pruneStop.emplace(std::move(*wake));
  auto thread = net::startThread("fg-pruner", net::kThreadStack, [this] { pruneSessions(); });
  if (!thread) return failed(thread.error());
  pruner = std::move(*thread);
  return {};
}

std::vector<int> Client::listeningFds() const {
  std::vector<int> fds;
  for (const auto& shard : shards) fds.push_back(shard->fd());
  return fds;
}

void Client::settleStartWindow() {
  std::array<std::byte, kMaxDatagram> buf;
  net::UdpAddr caddr, daddr;
  net::ReadInfo info;
  const auto count = static_cast<uint32_t>(shards.size());
  for (const auto& shard : shards) {
    for (;;) {
      auto n = shard->listener().readFromIfAny(buf, caddr, &daddr, &info);
      if (!n || !*n) break;  // a failed read is the shard's to see again
      shards[net::steer(steering, caddr, count)]->relay(
          caddr, daddr, std::span<const std::byte>(buf.data(), **n), info.cut);
    }
  }
}

void Client::closeRetired() {
  constexpr size_t kBatch = 256;
  for (const auto& shard : shards) {
    // A batch at a time: each close is a deregistration on a reader that
    // must go on serving the sessions that stay.
    while (shard->closeRetired(monotonicNow(), kBatch) == kBatch) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void Client::checkGroup() {
  // A single socket is bound without SO_REUSEPORT: nobody can join it.
  if (shards.size() < 2) return;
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
                   .text);
}

void Client::serve() {
  poller->run();
}

std::string Client::Metrics() const {
  Gauges now;
  if (started.load(std::memory_order_acquire)) {
    now.room = room->capacity();
    now.roomLeft = room->capacity() - std::min(room->capacity(), room->held());
    for (const auto& shard : shards) {
      now.active += shard->sessionCount();
      now.retired += shard->retiredCount();
      // Read now, not from the last datagram: a burst the kernel dropped
      // shows even when nothing came after it.
      now.listenDrops += shard->listener().kernelDrops();
    }
  }
  now.process = net::processStats();
  return metricsText(*telemetry, now);
}

void Client::stop() {
  if (poller) poller->stop();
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
    closeRetired();
    if (monotonicNow() < due) continue;
    sweeps.fetch_add(1, std::memory_order_relaxed);
    checkGroup();
    // One shard at a time, each under its own lock: no shard's loop waits
    // for another's sweep.
    size_t swept = 0;
    for (const auto& shard : shards) swept += shard->sweep(monotonicNow());
    telemetry->swept.add(swept);
    due = nextTick(due, monotonicNow(), period);
  }
}

}  // namespace ferngate::udpproxy
