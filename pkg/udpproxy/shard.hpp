#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>

#include "net/addr.hpp"
#include "net/host.hpp"
#include "net/pollable.hpp"
#include "net/poller.hpp"
#include "net/sync.hpp"
#include "net/timer.hpp"
#include "net/udp.hpp"
#include "udpproxy/gate.hpp"
#include "udpproxy/journal.hpp"
#include "udpproxy/room.hpp"
#include "udpproxy/session.hpp"
#include "udpproxy/session_book.hpp"
#include "udpproxy/session_key.hpp"
#include "udpproxy/stats.hpp"

namespace ferngate::test {
class ClientPeer;
}

namespace ferngate::udpproxy {

using SessionTable = std::unordered_map<SessionKey, std::shared_ptr<Session>, SessionKeyHash>;

// How many sessions give way at a time when `fits` is all the room there
// is: a sixteenth of it, and at least one.
inline size_t reclaimBatch(size_t fits) {
  return std::max<size_t>(1, fits / 16);
}

// What every shard of one relay shares.
struct ShardSettings {
  net::UdpAddr raddr;  // the target
  std::chrono::nanoseconds idleLimit;
  // A session that carried a datagram this recently never gives way: an
  // answer may still be on its way, and a client that retries (a resolver
  // waits a second or two) finds its session.
  std::chrono::nanoseconds reclaimFloor;
  // How long a session out of the table keeps its socket and port: an
  // answer for its client that comes this late is dropped, and the kernel
  // cannot give the port to a new session towards the same target.
  std::chrono::nanoseconds retireFor;
  size_t room;                           // this shard's share of the sessions that fit
  uint64_t hashKey;                      // keys the tables' hash
  std::shared_ptr<RoomCount> roomCount;  // the room of the whole relay
  // Where sessions are kept for the next process; none where they are not.
  std::shared_ptr<SessionBook> book = nullptr;
};

// A Shard is one share of the relay: a listening socket of its own in the
// relay's reuseport group, to which the kernel hands a fixed set of
// clients, and the table of their sessions. Its receive task runs on reader
// `index` of the relay's poller, one thread for each shard; the answers of
// its sessions are read by the next reader over, and leave by the shard's
// own listening socket. So one busy client's datagrams go up on one thread
// and come back on another, as in a two-stage pipeline (case b of
// bench/run.sh measures what it gains a single heavy flow), while many
// clients spread over every thread. The table is guarded by `mutex`:
// shared to look up and relay, exclusive to file a session or sweep; the
// sweep is the pruner's. A session taken out (swept, or given way) is
// retired for retireFor before it is closed, holding its port so that no
// late answer for its client can reach the next session given that port.
class Shard : public net::Pollable {
 public:
  Shard(size_t index, net::UdpSocket conn, const ShardSettings& settings, net::Poller& poller,
        std::shared_ptr<Telemetry> telemetry);
  ~Shard() override;

  // Removes and retires every session idle for longer than idleLimit at
  // monotonic time `now`, holding the table's lock only briefly at a time.
  // Returns how many it removed.
  size_t sweep(int64_t now);
  // Closes the retired sessions whose time is up at `now`, at most `most`
  // of them; returns how many.
  size_t closeRetired(int64_t now, size_t most = SIZE_MAX);
  // Relays one datagram that reached the listening group as if this shard
  // had read it (the start hands on what came before the group was whole).
  // Only on the thread that runs the receive task, or before it runs.
  void relay(const net::UdpAddr& caddr, const net::UdpAddr& daddr,
             std::span<const std::byte> payload, bool cut);
  // From now on keeps the shard's sessions in `journal` (and their
  // addresses in the settings' book) for the next process. Before the
  // shard serves.
  void keepIn(Journal journal);
  // Writes what takeBack() filed to the journal. Before the shard serves.
  void keepNow() {
    if (journal) letGo(journal->flush());
  }
  // Files the session of a socket an earlier process kept, as `entry`
  // describes it: one that served serves on, one retired stays retired
  // until its time. Before the shard serves; false when the room is full or
  // the socket cannot be registered (it is closed).
  bool takeBack(net::UdpSocket serverConn, const SessionBook::Entry& entry);
  // The shard may serve from now on: what the calling thread set up is
  // seen by the shard's own. Once, after keepIn and takeBack.
  void handOn() { settled.store(true, std::memory_order_release); }
  // The shard's timer: writes the journal and rewrites it without the
  // sessions closed since. On the shard's thread.
  void tick();

  // Runs a shard's tick() on the shard's thread once a period.
  class Ticker : public net::Pollable {
   public:
    Ticker(std::weak_ptr<Shard> shard, net::Timer timer)
        : shard(std::move(shard)), timer(std::move(timer)) {}
    int fd() const { return timer.fd(); }
    bool onReadable(size_t) override;

   private:
    std::weak_ptr<Shard> shard;
    net::Timer timer;
  };

  size_t sessionCount() const;
  size_t retiredCount() const;
  const net::UdpSocket& listener() const { return *proxyConn; }
  const net::UdpAddr& boundAddr() const { return proxyConn->localAddr(); }
  int fd() const { return proxyConn->fd(); }

 private:
  friend class test::ClientPeer;

  // Reads and relays the datagrams of the shard's clients, a budget at a time.
  bool onReadable(size_t reader) override;
  // Whether a datagram from `caddr` that was sent to `daddr` would come
  // back to the relay itself: one from the target, or from the relay's own
  // port on an address of this host (on a wildcard listener, any of them).
  bool loopsBack(const net::UdpAddr& caddr, const net::UdpAddr& daddr) const;
  // Makes and files the session of a new client and relays its first
  // datagram, or drops the datagram and logs why, as the gate says.
  void createAndRelay(const SessionKey& key, const net::UdpAddr& caddr, const net::UdpAddr& daddr,
                      std::span<const std::byte> payload, bool cut);
  // Makes room for new clients before the kernel runs out: takes out up to
  // `want` of the sessions idle the longest, never one that carried a
  // datagram within reclaimFloor, and retires them. Returns how many gave
  // way.
  size_t reclaimIdle(int64_t now, size_t want);
  // Takes `session` out of service for retireFor from `now`.
  void retire(std::shared_ptr<Session> session, int64_t now)
      FERNGATE_TSA(requires_capability(mutex));
  // Takes back the room of sessions that left the journal, their ports
  // free once the last hold on them goes.
  void letGo(std::vector<std::shared_ptr<Session>> gone);
  // A creation turned away because the relay's room is full.
  void roomFull(int64_t now);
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
  struct Retired {
    int64_t until;  // closed then
    std::shared_ptr<Session> session;
  };
  std::deque<Retired> retired FERNGATE_GUARDED_BY(mutex);  // oldest first
  size_t room;                     // sessions that fit; a test may set it lower
  const net::Error roomFullError;  // what a new client is turned away with when all room is held
  // The table size at which a creation last failed for want of a resource;
  // forgotten when a sweep frees room. The receive task's own.
  size_t failedAt = SIZE_MAX;
  int64_t noReclaimUntil = 0;  // no session can give way before; the receive task's own
  // When the sessions of the last retireFor were made, oldest first: as
  // many may come before a session that gives way now frees its port. The
  // receive task's own.
  std::deque<int64_t> recentCreations;
  CreationGate gate;                 // the receive task's own
  net::SourceCheck sources;          // the receive task's own
  std::atomic<bool> freed{false};    // set when retired sessions closed, giving back room
  std::unique_ptr<Journal> journal;  // the receive task's own; none: sessions are not kept
  std::atomic<bool> keeping{false};  // there is a journal
  // Closed since the journal's last rewrite: their room comes back with it.
  std::atomic<size_t> closedSince{0};
  bool saidFull = false;             // the receive task's own
  std::atomic<bool> settled{false};  // handOn()
};

}  // namespace ferngate::udpproxy
