#include "udpproxy/udpproxy.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "net/clock.hpp"
#include "net/cpus.hpp"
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
    : laddr(laddr), raddr(raddr), telemetry(std::make_shared<Telemetry>(shards)) {}

Client::~Client() {
  stop();
  pruner.join();
  poller.reset();  // the shards' threads are gone before the sessions
  shards.clear();
}

net::Error Client::ListenAndServe() {
  if (auto begun = start(); !begun) return std::move(begun.error());
  serve();
  // Only stop() ends the first shard, and only the test peer, which runs
  // serve() itself, calls it.
  std::abort();
}

net::Result<void> Client::start() {
  const size_t count = std::min(telemetry->loops.size(), shardsAfforded());
  auto group = net::UdpSocket::listenGroup(laddr, count);
  if (!group) return std::unexpected(std::move(group.error()));
  auto failed = [&](const net::Error& e) {
    return std::unexpected(net::socketError("listen", &laddr, nullptr, e.text));
  };
  auto readers = net::Poller::start(count, net::Poller::First::OnCaller);
  if (!readers) return failed(readers.error());
  poller = std::move(*readers);
  // Descriptors and ports are the host's, and the kernel spreads clients
  // evenly: each shard has an even share of the room.
  const ShardSettings settings{.raddr = raddr,
                               .idleLimit = idleLimit,
                               .reclaimFloor = reclaimFloor,
                               .room = std::max<size_t>(1, sessionRoom() / count),
                               .hashKey = hashKey()};
  for (size_t i = 0; i < count; ++i) {
    auto& shard = shards.emplace_back(
        std::make_shared<Shard>(i, std::move((*group)[i]), settings, *poller, telemetry));
    if (auto added = poller->add(i, shard->fd(), shard); !added) return failed(added.error());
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

void Client::serve() {
  poller->run();
}

std::string Client::Metrics() const {
  size_t active = 0;
  if (started.load(std::memory_order_acquire)) {
    for (const auto& shard : shards) active += shard->sessionCount();
  }
  return metricsText(*telemetry, active);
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
    if (monotonicNow() < due) continue;
    sweeps.fetch_add(1, std::memory_order_relaxed);
    // One shard at a time, each under its own lock: no shard's loop waits
    // for another's sweep.
    size_t swept = 0;
    for (const auto& shard : shards) swept += shard->sweep(monotonicNow());
    telemetry->swept.add(swept);
    due = nextTick(due, monotonicNow(), period);
  }
}

}  // namespace ferngate::udpproxy
