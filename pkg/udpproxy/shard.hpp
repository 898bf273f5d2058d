#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

#include "net/addr.hpp"
#include "net/pollable.hpp"
#include "net/poller.hpp"
#include "net/sync.hpp"
#include "net/udp.hpp"
#include "udpproxy/gate.hpp"
#include "udpproxy/session.hpp"
#include "udpproxy/session_key.hpp"
#include "udpproxy/stats.hpp"

namespace ferngate::test {
class ClientPeer;
}

namespace ferngate::udpproxy {

using SessionTable = std::unordered_map<SessionKey, std::shared_ptr<Session>, SessionKeyHash>;

// What every shard of one relay shares.
struct ShardSettings {
  net::UdpAddr raddr;  // the target
  std::chrono::nanoseconds idleLimit;
  // A session that carried a datagram this recently never gives way: an
  // answer may still be on its way, and a client that retries (a resolver
  // waits a second or two) finds its session.
  std::chrono::nanoseconds reclaimFloor;
  size_t room;       // the sessions that fit in this shard
  uint64_t hashKey;  // keys the tables' hash
};

// A Shard is one share of the relay: a listening socket of its own in the
// relay's reuseport group, to which the kernel hands a fixed set of
// clients, and the table of their sessions. Its receive task runs on reader
// `index` of the relay's poller, one thread for each shard; the answers of
// its sessions are read by the next reader over, and leave by the shard's
// own listening socket. So one busy client's datagrams go up on one thread
// and come back on another, as in a two-stage pipeline (a single heavy
// flow carries about half as much again as on one thread), while many
// clients spread over every thread. The table is guarded by `mutex`:
// shared to look up and relay, exclusive to file a session or sweep; the
// sweep is the pruner's, which takes sessions out under the lock and
// closes them after.
class Shard : public net::Pollable {
 public:
  Shard(size_t index, net::UdpSocket conn, const ShardSettings& settings, net::Poller& poller,
        std::shared_ptr<Telemetry> telemetry);
  ~Shard() override;

  // Removes and closes every session idle for longer than idleLimit at
  // monotonic time `now`, holding the table's lock only briefly at a time
  // and closing with no lock held. Returns how many it removed.
  size_t sweep(int64_t now);
  size_t sessionCount() const;
  const net::UdpAddr& boundAddr() const { return proxyConn->localAddr(); }
  int fd() const { return proxyConn->fd(); }

 private:
  friend class test::ClientPeer;

  // Reads and relays the datagrams of the shard's clients, a budget at a time.
  bool onReadable(size_t reader) override;
  void relay(const net::UdpAddr& caddr, const net::UdpAddr& daddr,
             std::span<const std::byte> payload, bool cut);
  // Whether a datagram from `caddr` that was sent to `daddr` would come
  // back to the relay itself: one from the target, or from the relay's own
  // port on an address of this host (on a wildcard listener, any of them).
  bool loopsBack(const net::UdpAddr& caddr, const net::UdpAddr& daddr) const;
  // Makes and files the session of a new client and relays its first
  // datagram, or drops the datagram and logs why, as the gate says.
  void createAndRelay(const SessionKey& key, const net::UdpAddr& caddr, const net::UdpAddr& daddr,
                      std::span<const std::byte> payload, bool cut);
  // Makes room for new clients before the kernel runs out: takes out the
  // sessions idle the longest, a batch at a time, never one that carried a
  // datagram within reclaimFloor. Returns how many gave way.
  size_t reclaimIdle(int64_t now);
  // Relays `payload` up through `session`, counting it.
  void relayUp(Session& session, std::span<const std::byte> payload, bool cut);

  const size_t index;         // the reader that runs the receive task
  const size_t answerReader;  // the reader that relays the sessions' answers
  const std::shared_ptr<net::UdpSocket> proxyConn;
  const ShardSettings settings;
  net::Poller& poller;
  const std::shared_ptr<Telemetry> telemetry;
  LoopStats& stats;  // the shard's own block of telemetry
  mutable net::SharedMutex mutex;
  SessionTable sessions FERNGATE_GUARDED_BY(mutex);
  size_t room;  // sessions that fit; a test may set it lower
  // The table size at which a creation last failed for want of a resource;
  // forgotten when a sweep frees room. The receive task's own.
  size_t failedAt = SIZE_MAX;
  int64_t noReclaimUntil = 0;           // no session can give way before; the receive task's own
  CreationGate gate;                    // the receive task's own
  std::atomic<bool> sweepFreed{false};  // set by a sweep that removed sessions
};

}  // namespace ferngate::udpproxy
