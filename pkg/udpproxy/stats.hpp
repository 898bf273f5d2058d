// What each shard counts and says, for the operator: one block a shard, its
// halves written each by the one thread that relays that direction.
#pragma once

#include <cstddef>
#include <vector>

#include "net/folded_log.hpp"
#include "net/udp_addr.hpp"
#include "udpproxy/cause.hpp"
#include "udpproxy/counter.hpp"
#include "udpproxy/target_health.hpp"

namespace ferngate::udpproxy {

// One direction of traffic, as the thread that sends it counts it.
struct Direction {
  Counter datagrams, bytes;  // relayed
  Counter cut;               // longer than 2048 bytes, relayed cut
  Counter sendFailed;        // dropped: the send failed (a full buffer among others)
  Counter readErrors;        // failed reads on the socket this direction reads
};

// A shard's thread's counts: client to target, and the sessions it makes
// and removes; and the lines of its failures, folded.
struct alignas(64) UpStats {
  Direction up;
  Counter loops;        // dropped: would have come back to the relay
  Counter noSession;    // dropped: no session could be made, or the gate was shut
  Counter notAHost;     // dropped: the source stands for several hosts or none
  Counter refused;      // sends the target's host refused (nothing listens on its port)
  Counter created;      // sessions made
  Counter swept;        // sessions the sweep removed, idle too long
  Counter reclaimed;    // idle sessions that gave way to new clients
  Counter headerBytes;  // PROXY header bytes sent before the payloads
  Counter kernelFull;   // sessions the fast path's maps had no room for
  Counter failures[kCauses];
  net::FoldedLog log;
};

// The counts of the thread that reads a shard's answers: target to client.
struct alignas(64) DownStats {
  Direction down;
  Counter upstreamOverflow;  // the kernel's drops at the sessions' sockets
  Counter late;              // dropped: arrived for a session that was gone from the table
  Counter refused;           // reads that found the target's refusal
  net::FoldedLog log;
};

struct ShardStats {
  UpStats up;
  DownStats down;
};

// Everything the relay tells the operator: its counts and its folded lines.
// Shared by the relay and its sessions.
struct Telemetry {
  Telemetry(size_t shards, const net::UdpAddr& raddr) : shards(shards), target(raddr) {
    for (ShardStats& s : this->shards) {
      s.up.log.shareWith(&fold);
      s.down.log.shareWith(&fold);
    }
  }
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Where every thread's folded lines meet: one line a second of a kind for
  // the relay. Before the blocks, which point to it.
  net::SharedFold fold;
  std::vector<ShardStats> shards;
  TargetHealth target;

  // Every thread's refusals so far.
  uint64_t refusals() const {
    uint64_t n = 0;
    for (const ShardStats& s : shards) n += s.up.refused.get() + s.down.refused.get();
    return n;
  }
  // Every datagram relayed either way, or that failed on its way: what a
  // drain waits to see stop.
  uint64_t relayed() const {
    uint64_t n = 0;
    for (const ShardStats& s : shards) {
      n += s.up.up.datagrams.get() + s.up.up.sendFailed.get() + s.down.down.datagrams.get() +
           s.down.down.sendFailed.get();
    }
    return n;
  }
  // An answer from the target, on a thread whose refusals are counted above.
  void answered() {
    target.answered([this] { return refusals(); });
  }
};

}  // namespace ferngate::udpproxy
