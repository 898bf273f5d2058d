#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/addr.hpp"
#include "net/fastpath.hpp"
#include "net/host.hpp"
#include "net/pollable.hpp"
#include "net/poller.hpp"
#include "net/sync.hpp"
#include "net/timer.hpp"
#include "net/udp.hpp"
#include "udpproxy/carrier.hpp"
#include "udpproxy/gate.hpp"
#include "udpproxy/keeper.hpp"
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

// When the sweep pass after one due at `due` that began at `now` is due:
// one period after `due`, or, when the pass began so late that further
// passes fell due meanwhile, the latest of those, at once: missed passes
// never pile up.
int64_t nextTick(int64_t due, int64_t now, int64_t period);

// A session that an earlier process kept, on its way to the shard its
// client is steered to now.
struct KeptSession {
  net::UdpSocket conn;
  SessionBook::Entry entry;
};

// Where the thread that takes back the sessions an earlier process kept
// learns that the shards have filed what it handed them.
class TakeBackCount {
 public:
  // A shard filed a batch: `taken` of its sessions, while `roomless` of
  // those that served found no room.
  void filed(uint64_t taken, uint64_t roomless);
  // Waits until `batches` batches in all have been filed, or `over` says to
  // stop waiting (it is asked every 10 ms); whether they were.
  bool awaitFiled(uint64_t batches, const std::function<bool()>& over);
  uint64_t taken();
  uint64_t roomless();

 private:
  net::Mutex mutex;
  std::condition_variable_any changed;
  uint64_t batches FERNGATE_GUARDED_BY(mutex) = 0;
  uint64_t sessions FERNGATE_GUARDED_BY(mutex) = 0;
  uint64_t noRoom FERNGATE_GUARDED_BY(mutex) = 0;
};

// What every shard of one relay shares.
struct ShardSettings {
  net::UdpAddr raddr;  // the target
  std::chrono::nanoseconds idleLimit;
  // How often the sweep passes over the table. Each pass removes the
  // sessions idle for longer than idleLimit, a slice of the table a tick.
  std::chrono::nanoseconds sweepPeriod;
  // When the room runs short, the sessions whose clients never sent again
  // after an answer give way first, oldest first: one that carried a
  // datagram within reclaimFloor never does (an answer may still be on its
  // way, and a client that retries, as a resolver does after a second or
  // two, finds its session), nor within answeredFloor one whose every
  // datagram was answered (its client has what it asked for). A session
  // whose client did send again after an answer (Session::heardBack) gives
  // way only after these, and only once idle for heardFloor: new sources,
  // however many, never take the place of a client that has shown it
  // hears its answers.
  std::chrono::nanoseconds reclaimFloor;
  std::chrono::nanoseconds answeredFloor;
  std::chrono::nanoseconds heardFloor;
  // How long a session out of the table keeps its socket and port: an
  // answer for its client that comes this late is dropped, and the kernel
  // cannot give the port to a new session towards the same target. One
  // whose every datagram was answered waits only retireAnsweredFor: what
  // could still come is more than one answer to a datagram.
  std::chrono::nanoseconds retireFor;
  std::chrono::nanoseconds retireAnsweredFor;
  size_t room;                           // this shard's share of the sessions that fit
  uint64_t hashKey;                      // keys the tables' hash
  std::shared_ptr<RoomCount> roomCount;  // the room of the whole relay
  // How the target learns each client's address.
  ClientAddress shown = ClientAddress::Hidden;
  // The ports no session takes (net::ListenerChain).
  net::ListenerChain listenerChain = {};
  // Where established sessions are carried in the kernel; none: all by the
  // sockets.
  std::shared_ptr<const net::FastPathMaps> fastPath = nullptr;
};

// A Shard is one share of the relay, and a room of its own: a listening
// socket in the relay's reuseport group, to which the kernel hands a fixed
// set of clients, the table of their sessions, and two threads. The shard's
// thread (reader `index` of the relay's poller) reads the listening socket,
// makes and files sessions and relays up; on its own timer it sweeps the
// table, closes retired sessions, has its Keeper keep them and writes its folded
// lines. The table is that thread's alone, so nothing on the way up takes a
// lock. The sessions' answers are read by the shard's second thread
// (`answerReader`), which sends them to the clients from the listening
// socket. A busy client thus loads its own shard's two threads and no
// other shard's: a flood costs only its shard-mates, and one heavy flow
// still goes up on one thread and comes back on another, as in a two-stage
// pipeline (case b of bench/run.sh). What other threads read of a shard
// (its size, for the metrics) it publishes. A session taken out (swept, or
// given way) is retired for retireFor before it is closed, holding its port
// so that no late answer for its client can reach the next session given
// that port.
class Shard : public net::Pollable {
 public:
  Shard(size_t index, size_t answerReader, net::UdpSocket conn, const ShardSettings& settings,
        net::Poller& poller, std::shared_ptr<Telemetry> telemetry);
  ~Shard() override;

  // Relays one datagram that reached the listening group as if this shard
  // had read it (the start hands on what came before the group was whole).
  // Only on the shard's thread, or before it runs.
  // `stamp`: its arrival, as the listening socket told it (0: unknown).
  void relay(const net::UdpAddr& caddr, const net::UdpAddr& daddr,
             std::span<const std::byte> payload, bool cut, int64_t stamp = 0);
  // From now on `keeper` keeps the shard's sessions for the next process.
  // Before the shard serves.
  void keepIn(std::unique_ptr<Keeper> keeper);
  // Files the session of a socket an earlier process kept, as `entry`
  // describes it: one that served serves on, one retired stays retired
  // until its time. Before the shard serves, or on its thread; false when
  // the room is full or the socket cannot be registered (it is closed).
  bool takeBack(net::UdpSocket serverConn, const SessionBook::Entry& entry);
  // Holds `serverConn`, a socket on a port whose session an earlier relay
  // had, retired until `until`: an answer still due to that session is
  // dropped, and no new session is given the port meanwhile. Before the
  // shard serves; false when the room is full or the socket cannot be
  // registered (it is closed).
  bool holdPort(net::UdpSocket serverConn, int64_t until);
  // The ports of the shard's sessions, and until when each must stay out
  // of a new session's reach: a retired one's time, and for one in the
  // table, the time it would be retired for from `now`. Once the shard's
  // threads have ended.
  void portsHeld(int64_t now, std::vector<std::pair<uint16_t, int64_t>>& out) const;
  // A kept session of `caddr` is on its way (from the thread that takes
  // them back, through deliver()): the client's datagrams wait for it,
  // rather than make it a second session. Before the shard serves.
  void await(const net::UdpAddr& caddr) { awaited.insert(SessionKey::of(caddr)); }
  // Makes the shard's inbox, where deliver() puts what it hands over, and
  // registers it with the shard's thread. Before the shard serves.
  [[nodiscard]] net::Result<void> openInbox(std::shared_ptr<TakeBackCount> count);
  // From any thread: hands `kept` to the shard's thread, which files them
  // as takeBack() does, relays what their clients sent meanwhile through
  // them, writes them to the journal and then counts the batch filed.
  // With `last`, no more come: the datagrams still waiting go up through
  // new sessions.
  void deliver(std::vector<KeptSession> kept, bool last);
  // The shard may serve from now on: what the calling thread set up is
  // seen by the shard's own. Once, after keepIn and takeBack.
  void handOn() { settled.store(true, std::memory_order_release); }
  // The shard's timer, on its thread: sweeps a slice of the table when a
  // pass is due or under way, closes the retired sessions whose time is
  // up, keeps the journal and writes the folded lines that are due.
  void tick(int64_t now);
  // How often tick() must run for `settings`.
  static std::chrono::nanoseconds tickPeriod(const ShardSettings& settings);

  // What the shard published, from any thread.
  size_t sessionCount() const { return published.active.load(std::memory_order_relaxed); }
  size_t retiredCount() const { return published.retired.load(std::memory_order_relaxed); }
  // When each of its threads last ran its timer: its own (tick()), and the
  // answers' thread (answersBeat()). 0 before either has.
  int64_t tickedAt() const { return published.tickedAt.load(std::memory_order_relaxed); }
  int64_t answersAt() const { return published.answersAt.load(std::memory_order_relaxed); }
  // The answers' thread's timer, on that thread: says it runs.
  void answersBeat(int64_t now) { published.answersAt.store(now, std::memory_order_relaxed); }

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
  bool loopsBack(const net::UdpAddr& caddr, const net::UdpAddr& daddr);
  // Lets go the sessions whose clients' addresses have become broadcast
  // addresses of this host (an address was added since they were made).
  void dropNotSingleHosts(int64_t now);
  // An IPv4-mapped source that came over IPv6: no IPv4 host sent it, and an
  // answer would leave over IPv4, past the IPv4 source checks (a reverse
  // path filter) that the datagram never met.
  bool mappedOverIpv6(const net::UdpAddr& caddr, const net::UdpAddr& daddr) const;
  // Makes and files the session of a new client and relays its first
  // datagram, or drops the datagram and logs why, as the gate says.
  void createAndRelay(const SessionKey& key, const net::UdpAddr& caddr, const net::UdpAddr& daddr,
                      std::span<const std::byte> payload, bool cut);
  // Removes and retires the sessions idle for longer than idleLimit at
  // `now` in the next slice of buckets of the current pass, or in all of
  // them; returns how many.
  size_t sweep(int64_t now, size_t buckets = kSweepSlice);
  // Closes the retired sessions whose time is up at `now`, at most `most`
  // of them, soonest first; returns how many.
  size_t closeRetired(int64_t now, size_t most = SIZE_MAX);
  // Makes room for new clients before the kernel runs out: takes out up to
  // `want` sessions in the order the settings' floors say, and retires
  // them. Returns how many gave way.
  size_t reclaimIdle(int64_t now, size_t want);
  // Takes the session at `it` out of the table and retires it at `now`:
  // the one way a session leaves the table, swept or given way.
  void takeOut(SessionTable::iterator it, int64_t now);
  // Takes `session` out of service from `now`, for retireWait().
  void retire(std::shared_ptr<Session> session, int64_t now);
  // How long `session` keeps its port once out of the table (ns): retireFor,
  // or where every datagram was answered, retireAnsweredFor.
  int64_t retireWait(const Session& session) const;
  // The session of `serverConn`, a socket an earlier process had, counted
  // in the room; none where the room is full or the socket cannot be
  // registered (it is closed).
  std::shared_ptr<Session> adopt(net::UdpSocket serverConn, const net::UdpAddr& caddr,
                                 const net::UdpAddr& daddr, ClientAddress shown);
  // Retires `session` until `until`, in its place among the retired.
  void fileRetired(int64_t until, std::shared_ptr<Session> session);
  size_t retiredSize() const { return retired.size() + retiredAnswered.size(); }
  // A creation turned away because the relay's room is full.
  void roomFull(int64_t now);
  // Relays `payload` up through `session`, counting it.
  void relayUp(Session& session, std::span<const std::byte> payload, bool cut);
  // Keeps a datagram of an awaited client until its session comes; drops
  // it where the shard already keeps kParkedBytes.
  void park(const SessionKey& key, const net::UdpAddr& caddr, const net::UdpAddr& daddr,
            std::span<const std::byte> payload, bool cut);
  // Relays what `key`'s client sent while its session was on its way.
  void release(const SessionKey& key);
  // On the shard's thread: files what deliver() handed over.
  void fileDelivered();
  // Counts the batches filed once all their sockets are queued anew: the
  // thread that handed them over drops their old copies then. A write that
  // failed is tried again each tick, for kRefusedWritesFor at most.
  void countFiled(int64_t now);
  static constexpr int64_t kRefusedWritesFor = 1'000'000'000;
  // Publishes the table's and the retired list's sizes.
  void publish();
  // Where the shard's sessions serve.
  SessionHome home() const {
    return {poller,           answerReader, index, answers, telemetry, settings.listenerChain,
            settings.fastPath};
  }

  // Buckets of the table a tick's slice of a sweep scans: a few tens of
  // microseconds.
  static constexpr size_t kSweepSlice = 1024;

  const size_t index;         // the reader that runs the shard's thread
  const size_t answerReader;  // the reader that relays the sessions' answers
  const std::shared_ptr<net::UdpSocket> proxyConn;
  const ShardSettings settings;
  net::Poller& poller;
  const std::shared_ptr<Telemetry> telemetry;
  UpStats& stats;  // the shard's thread's half of its block of telemetry
  SessionTable sessions;
  struct Retired {
    int64_t until;  // closed then
    std::shared_ptr<Session> session;
  };
  // Each in the order of its time: those retired for retireFor (and the
  // ones taken back), and those for retireAnsweredFor.
  std::deque<Retired> retired, retiredAnswered;
  // How long the sessions that gave way lately keep their ports, on
  // average: as many new clients as come meanwhile need room elsewhere.
  int64_t meanRetireFor;
  size_t room;                     // sessions that fit; a test may set it lower
  const net::Error roomFullError;  // what a new client is turned away with when all room is held
  // The table size at which a creation last failed for want of a resource;
  // forgotten when a sweep frees room.
  size_t failedAt = SIZE_MAX;
  int64_t noReclaimUntil = 0;  // no session can give way before
  // When the sessions of the last retireFor were made, oldest first: those
  // of the last meanRetireFor may come before a session that gives way now
  // frees its port.
  std::deque<int64_t> recentCreations;
  CreationGate gate;
  // What the shard's thread reads from the listening socket at a time, and
  // what its answers' thread reads from a session's socket at a time.
  const std::unique_ptr<net::ReceiveBatch> received;
  const std::shared_ptr<net::ReceiveBatch> answers;
  net::SourceCheck sources;
  net::LocalAddresses locals;  // for loopsBack(), on a wildcard listener
  bool freed = false;          // retired sessions closed since the last creation, giving back room
  std::unique_ptr<Keeper> keeper;  // none: sessions are not kept
  // The sweep: when the next pass begins, and where the one under way is
  // (the next bucket, of how many the table had when it began).
  int64_t nextPass;
  bool passing = false;
  size_t passBucket = 0, passBuckets = 0;
  std::vector<SessionTable::iterator> expired;  // a slice's finds, kept for its room
  uint64_t passes = 0;                          // sweep passes begun
  struct Published {
    std::atomic<size_t> active{0}, retired{0};
    std::atomic<int64_t> tickedAt{0}, answersAt{0};
  } published;
  std::atomic<bool> settled{false};  // handOn()
  // Kept sessions on their way: their clients, and what those sent
  // meanwhile, in order. The shard's thread's alone once it serves.
  static constexpr size_t kParkedBytes = 1 << 20;
  struct Parked {
    net::UdpAddr caddr, daddr;
    std::vector<std::byte> payload;
    bool cut;
  };
  std::unordered_set<SessionKey, SessionKeyHash> awaited;
  std::unordered_map<SessionKey, std::vector<Parked>, SessionKeyHash> parked;
  size_t parkedBytes = 0;
  // What deliver() hands over, and the shard's thread takes.
  struct Inbox;
  std::shared_ptr<Inbox> inbox;
  std::shared_ptr<TakeBackCount> takeBackCount;
  struct Filed {
    uint64_t taken, roomless;
  };
  Carrier carrier;                // the kernel's fast path, where it carries
  uint32_t arrivedOn = 0;         // the interface of the datagram being relayed, where known
  std::vector<Filed> notCounted;  // filed, not yet all queued anew
  int64_t notCountedSince = 0;    // when the first of them was filed
};

}  // namespace ferngate::udpproxy
