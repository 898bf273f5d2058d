// What the relay counts, for the operator. Each block of counters is written
// by one thread only (the receive loop, one reader, the pruner), with a plain
// load and store rather than a locked read-modify-write, so counting costs
// the datagram path no contention; a scrape reads every block and sums.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/error.hpp"
#include "net/folded_log.hpp"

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

// The receive loop's counts: client to target, and the sessions it makes.
struct alignas(64) LoopStats {
  Direction up;
  Counter loops;      // dropped: would have come back to the relay
  Counter noSession;  // dropped: no session could be made, or the gate was shut
  Counter created;    // sessions made
  Counter failures[kCauses];
  Counter listenOverflow;  // the kernel's drops at the listening socket (a total)
};

// One reader's counts: target to client.
struct alignas(64) ReaderStats {
  Direction down;
  Counter upstreamOverflow;  // the kernel's drops at the readers' sockets
};

// Everything the relay tells the operator: its counts and its folded lines.
// Shared by the relay and its sessions; the relay's readers each write the
// block of their index.
struct Telemetry {
  explicit Telemetry(size_t readers) : readers(readers) {}

  LoopStats loop;
  std::vector<ReaderStats> readers;
  Counter swept;  // the pruner's
  net::FoldedLog log;
};

}  // namespace ferngate::udpproxy
