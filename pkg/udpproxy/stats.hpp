// What the relay counts, for the operator. Each block of counters is written
// by one thread only (the receive loop, one reader, the pruner), with a plain
// load and store rather than a locked read-modify-write, so counting costs
// the datagram path no contention; a scrape reads every block and sums.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/addr.hpp"
#include "net/error.hpp"
#include "net/folded_log.hpp"
#include "net/sync.hpp"

namespace ferngate::udpproxy {

// A count that one thread writes and any thread reads.
class Counter {
 public:
  void add(uint64_t n = 1) {
    value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  void set(uint64_t n) { value.store(n, std::memory_order_relaxed); }
  uint64_t get() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value{0};
};

// Why a session could not be made.
enum class Cause { Descriptors, Ports, Memory, Other };
inline constexpr size_t kCauses = 4;
Cause causeOf(const net::Error& error);
const char* causeName(Cause cause);

// One direction of traffic, as the thread that sends it counts it.
struct Direction {
  Counter datagrams, bytes;  // relayed
  Counter cut;               // longer than 2048 bytes, relayed cut
  Counter sendFailed;        // dropped: the send failed (a full buffer among others)
  Counter readErrors;        // failed reads on the socket this direction reads
};

// A shard's receive task's counts: client to target, and the sessions it makes.
struct alignas(64) LoopStats {
  Direction up;
  Counter loops;      // dropped: would have come back to the relay
  Counter noSession;  // dropped: no session could be made, or the gate was shut
  Counter notAHost;   // dropped: the source stands for several hosts or none
  Counter refused;    // sends the target's host refused (nothing listens on its port)
  Counter created;    // sessions made
  Counter reclaimed;  // idle sessions that gave way to new clients
  Counter failures[kCauses];
};

// One reader's counts: target to client.
struct alignas(64) ReaderStats {
  Direction down;
  Counter upstreamOverflow;  // the kernel's drops at the readers' sockets
  Counter late;              // dropped: arrived for a session that was gone from the table
  Counter refused;           // reads that found the target's refusal
};

// Whether the target has been refusing: its host answers a datagram for a
// port where nothing listens with an ICMP port unreachable, which the
// kernel hands to the session's connected socket as ECONNREFUSED. When the
// target answers again after refusals, one line says so: "read udp
// 127.0.0.1:53: the target answers again, after 300 refusals". Any thread;
// an answer costs one relaxed load while the target is well.
class TargetHealth {
 public:
  explicit TargetHealth(const net::UdpAddr& raddr) : raddr(raddr) {}
  void refused() { since.fetch_add(1, std::memory_order_relaxed); }
  void answered() {
    if (since.load(std::memory_order_relaxed) == 0) return;
    if (const uint64_t n = since.exchange(0, std::memory_order_relaxed); n > 0) back(n);
  }

 private:
  void back(uint64_t refusals) const;

  const net::UdpAddr raddr;
  std::atomic<uint64_t> since{0};  // refusals since the target last answered
};

// The line about idle sessions that gave way to new clients: at most one a
// second, counting all of them, "sessions: 1,204 idle sessions gave way to
// new clients in 1 s (idle 41 s and longer)", where the idle time is that of
// the most recently used one. Safe from any thread; locked on reclaims only.
class ReclaimLog {
 public:
  // `n` sessions gave way at `now`, the most recent of them idle for `idle` ns.
  void gaveWay(size_t n, int64_t idle, int64_t now);
  // Writes the pending count once its second has passed.
  void logDue(int64_t now);

 private:
  void write(int64_t now) FERNGATE_TSA(requires_capability(mutex));

  net::Mutex mutex;
  uint64_t pending FERNGATE_GUARDED_BY(mutex) = 0;
  int64_t first FERNGATE_GUARDED_BY(mutex) = 0;
  int64_t last FERNGATE_GUARDED_BY(mutex) = 0;
  int64_t lastLine FERNGATE_GUARDED_BY(mutex) = 0;
  int64_t leastIdle FERNGATE_GUARDED_BY(mutex) = 0;
};

// Everything the relay tells the operator: its counts and its folded lines.
// Shared by the relay and its sessions. Each shard's receive task writes
// the loop block of its index, and each reader the reader block of its own.
struct Telemetry {
  Telemetry(size_t shards, const net::UdpAddr& raddr)
      : loops(shards), readers(shards), target(raddr) {}

  std::vector<LoopStats> loops;
  std::vector<ReaderStats> readers;
  Counter swept;  // the pruner's
  net::FoldedLog log;
  ReclaimLog reclaims;
  TargetHealth target;
};

}  // namespace ferngate::udpproxy
