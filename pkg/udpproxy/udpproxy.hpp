#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/addr.hpp"
#include "net/error.hpp"
#include "net/fastpath.hpp"
#include "net/fd.hpp"
#include "net/poller.hpp"
#include "net/process.hpp"
#include "net/task.hpp"
#include "net/wakeup.hpp"
#include "udpproxy/shard.hpp"

namespace ferngate::test {
class ClientPeer;
}

namespace ferngate::udpproxy {

// A Client is the relay as a whole: it listens on `laddr` and relays every
// client's datagrams to the one target `raddr`, keeping one Session per
// client address. It runs as shards, one for each CPU it may use: each has
// a listening socket of its own on `laddr`, the kernel hands it a fixed
// share of the clients, and two threads of its own relay their datagrams,
// one each way; the shard's thread files their sessions in the shard's own
// table and sweeps away those idle for longer than five minutes.
class Client {
  struct Key {};

 public:
  // Resolves the listen text `port`, then the target text `target`, both
  // "host:port". Returns the resolver's error unchanged, "address TARGET:
  // invalid port" for a target port 0 (nothing can be sent there), or "listen
  // udp LADDR: target is the relay's own address" when the target is the
  // listen address itself. Opens no socket but a probe that tells local
  // addresses.
  [[nodiscard]] static net::Result<std::unique_ptr<Client>> New(std::string_view port,
                                                                std::string_view target);

  // Binds the listening sockets, starts every shard but one,
  // calls `ready` once all of that is done (the relay serves from then on),
  // and runs that shard on the calling thread until Shutdown(). Fails with
  // the error of the bind, or of a thread that could not be started, in the
  // form "listen udp LADDR: ...".
  [[nodiscard]] net::Result<void> ListenAndServe(const std::function<void()>& ready = {});

  // Makes ListenAndServe return once every shard has relayed the datagram
  // in its hands, if any, reading no more: what comes later waits in the
  // sockets' queues, for the next relay where they are kept. The sessions
  // stay open. Safe from any thread, also before ListenAndServe.
  void Shutdown();

  // Listening sockets that an earlier relay on the same address bound, in
  // its order, to be served instead of binding new ones: what they queued
  // while no relay read them is relayed first, each client through the
  // shard it is steered to now. As many shards as sockets, or as this relay
  // may run: what the sockets beyond those hold is relayed, and they are
  // closed. Sockets that do not fit (another address) are closed with a
  // line, and new ones bound. Before ListenAndServe.
  void adoptListeners(std::vector<net::UniqueFd> fds) { inherited = std::move(fds); }

  // Where a service manager keeps descriptors for the relay across its
  // restarts and crashes (systemd's file-descriptor store): `keep` stores
  // one under a name, `forget` drops every one of a name.
  struct Store {
    std::function<void(const std::string& name, int fd)> keep;
    std::function<void(const std::string& name)> forget;
  };
  struct NamedFd {
    std::string name;
    net::UniqueFd fd;
  };
  // The relay keeps its sessions in `store` for the next relay: the socket
  // of each, with what it holds queued, and the client it serves. `handed`
  // is what an earlier relay kept there (named "sessions-..."), handed over
  // at start: each of its
  // sessions is taken back on the shard its client is steered to now, and
  // serves on with the same upstream port, where that relay listened on
  // the same address. Before ListenAndServe.
  void keepSessions(Store where, std::vector<NamedFd> handed) {
    store = std::move(where);
    handedSessions = std::move(handed);
  }

  // Where the relay writes, as it stops, the ports of its sessions that an
  // answer may still be due to, and until when: the next relay on the
  // address, where no session is handed to it, holds those ports until
  // then, so that it gives none of them to a new client's session and no
  // late answer reaches another client. It reads the file at start and
  // removes it. Nothing without a path. Before ListenAndServe.
  void keepPortsIn(std::string path) { portsPath = std::move(path); }

  // How the target learns each client's address (FERNGATE_CLIENT_ADDRESS):
  // by default not at all. With Transparent, ListenAndServe fails, "listen
  // udp LADDR: transparent: ...", where this process may not bind other
  // hosts' addresses or no route delivers the answers to them here. Before
  // ListenAndServe.
  void showClients(ClientAddress how) { shown = how; }

  // Where the kernel carries the datagrams of established sessions (the
  // fast path's maps, net::attachFastPath): each session's entries are
  // written before its first datagram goes up and removed before it is
  // retired, and what the kernel carried counts as the relay's own. Before
  // ListenAndServe.
  void carryInKernel(std::shared_ptr<const net::FastPathMaps> maps) { fastPath = std::move(maps); }
  const net::UdpAddr& listenAddress() const { return laddr; }
  const net::UdpAddr& targetAddress() const { return raddr; }

  // The listening sockets, in the group's order, once the relay serves (as
  // ListenAndServe's `ready` sees them): what a service manager keeps
  // across a restart.
  std::vector<int> listeningFds() const;

  // The relay's counts in the Prometheus text format. Safe from any thread,
  // before and while the relay serves.
  std::string Metrics() const;

  // Whether the relay serves, and a short text that says how, for a
  // balancer's health check (GET /health): it serves once every shard's
  // listening socket is bound and both its threads have run within the
  // last second, and not while it starts, drains or stops. A target that
  // refuses is named but changes nothing: withdrawing every relay of a
  // dead target helps nobody. Safe from any thread; reads a few words.
  struct Health {
    bool serving = false;
    std::string text;
  };
  Health Healthy(int64_t now) const;

  // Drains the relay: from now on Healthy() says it does not serve, so that
  // balancers stop sending it new clients, while it goes on serving every
  // client, new ones too, as before. Logs a line. The drain is over once no
  // datagram has been relayed either way for `idle`, or `deadline` after
  // it began: Drained() says so, once, with a line. Once; safe from any
  // thread.
  void Drain(std::chrono::nanoseconds idle, std::chrono::nanoseconds deadline);
  // Whether the drain is over at monotonic time `now` (first time: logs
  // why). On the one thread that waits for the drain.
  bool Drained(int64_t now);

  // Stops the shards and closes every remaining session.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Client(Key, const net::UdpAddr& laddr, const net::UdpAddr& raddr, size_t shards);

 private:
  friend class test::ClientPeer;

  // New() with a chosen number of shards (at least one).
  [[nodiscard]] static net::Result<std::unique_ptr<Client>> make(std::string_view port,
                                                                 std::string_view target,
                                                                 size_t shards);

  // Binds and starts the shards but the first.
  [[nodiscard]] net::Result<void> start();
  // The first shard, until stop().
  void serve();
  // Ends every shard; the daemon never stops.
  void stop();

  // Relays what the listening group received before it was whole, each
  // datagram through its client's shard, in the order the group holds it.
  void settleStartWindow();
  // Relays what `listener` holds, each datagram through its client's shard.
  void settle(const net::UdpSocket& listener);
  // The book of the sessions kept for the next relay: the earlier relay's,
  // or a new one; stored.
  std::shared_ptr<SessionBook> openBook();
  // The steering key the earlier relay stored, and how many sockets it
  // steered over; none where it stored none that reads whole. Taken out of
  // the descriptors handed over.
  std::optional<std::pair<net::SteeringKey, size_t>> takeEarlierSteering();
  // Stores this relay's steering key, over `sockets`, for the next relay,
  // in place of the earlier one's.
  void keepSteering(size_t sockets);
  // Holds the ports that portsPath names whose time is not up, spread over
  // the shards, and removes the file. Before the shards serve.
  void holdEarlierPorts();
  // Writes portsPath for the next relay. Once the shards' threads have
  // ended.
  void leavePorts() const;
  // Gives each shard a journal, stored, and takes back what the earlier
  // relay's journals hold where its book could be read; then forgets those.
  // Stores this relay's journals, and marks the clients of the earlier
  // relay's sessions awaited on their shards. Before the shards serve.
  void keepAndAwait();
  // On a thread of its own while the shards serve: takes back the earlier
  // relay's sessions a message at a time, each on the shard its client is
  // steered to now, and forgets the earlier queues once all are read.
  void takeBack();
  // The start's line of the sessions taken back and let go; none where
  // there were none.
  void sayTakenBack() const;
  // The sessions in the shards' tables, once started.
  size_t activeSessions() const;
  // Whether sessions can be bound to their clients' addresses here.
  [[nodiscard]] net::Result<void> checkTransparent() const;
  // Says in a line when sockets of another process join the listening
  // group, or leave it: one that attaches a program of its own can take
  // clients. On the watch's thread, once a sweep period.
  void checkGroup();

  const net::UdpAddr laddr;
  const net::UdpAddr raddr;
  const double startedAt = net::processStartTime();  // one value for the process's life
  std::chrono::nanoseconds sweepPeriod = std::chrono::seconds(60);
  std::chrono::nanoseconds idleLimit = std::chrono::seconds(300);
  // The floors of the reclaim (ShardSettings): 5 s for a session waiting on
  // an answer, 1 s for one whose datagrams were all answered (a query
  // answered), a minute for a client that sent again after an answer.
  std::chrono::nanoseconds reclaimFloor = std::chrono::seconds(5);
  std::chrono::nanoseconds answeredFloor = std::chrono::seconds(1);
  std::chrono::nanoseconds heardFloor = std::chrono::seconds(60);
  // A removed session keeps its port this long. An answer for it that comes
  // later than reclaimFloor + retireFor after its last datagram could reach
  // another client if the kernel gave the port out again at once; DNS and
  // NTP servers answer in seconds. A session whose every datagram was
  // answered waits retireAnsweredFor, so that a client taking a fresh port
  // for every request holds its place about 2 s, not 25 s: only a second
  // answer to one datagram, later than that, could go astray.
  std::chrono::nanoseconds retireFor = std::chrono::seconds(20);
  std::chrono::nanoseconds retireAnsweredFor = std::chrono::seconds(1);
  ClientAddress shown = ClientAddress::Hidden;  // showClients()
  // The counts, shared with the sessions, and the folded log of every line
  // a datagram can cause: a block for each shard.
  const std::shared_ptr<Telemetry> telemetry;
  std::unique_ptr<net::Poller> poller;
  std::vector<net::UniqueFd> inherited;  // adoptListeners(), taken by start()
  std::optional<Store> store;            // keepSessions()
  std::string portsPath;                 // keepPortsIn()
  std::vector<NamedFd> handedSessions;   // keepSessions(), taken by start()
  std::shared_ptr<SessionBook> book;     // set by start() where sessions are kept
  // Why none of the earlier relay's sessions is taken back, where none is;
  // the earlier relay's book where it is readable but does not fit.
  std::shared_ptr<const net::FastPathMaps> fastPath;
  std::optional<LetGo> notTaking;
  std::shared_ptr<SessionBook> earlierBook;
  // The earlier relay's sessions taken back, and those let go by cause: set
  // by start(), then never changed.
  std::atomic<uint64_t> takenBack{0};
  std::array<std::atomic<uint64_t>, kLetGoCauses> letGone{};
  // The earlier relay's queues and their names in the store, read by the
  // take-back's thread; what the shards tell it of what they filed.
  std::vector<net::UniqueFd> earlierQueues;
  std::vector<std::string> earlierNames;
  std::shared_ptr<TakeBackCount> takeBackCount;
  std::vector<std::shared_ptr<Shard>> shards;  // set by start(), then never changes
  net::SteeringKey steering;                   // set by start()
  std::shared_ptr<RoomCount> room;             // set by start()
  size_t strangers = 0;                        // other sockets on the address; checkGroup()'s
  std::atomic<bool> started{false};            // shards is set
  std::atomic<bool> shuttingDown{false};       // Shutdown()
  // Drain(): when it began (0: not draining), and what ends it; then what
  // Drained() last saw relayed, and when that last changed.
  std::atomic<int64_t> drainingSince{0};
  int64_t drainIdle = 0, drainDeadline = 0;
  uint64_t drainSeen = 0;
  int64_t drainQuietSince = 0;
  bool drainOver = false;
  std::optional<net::Wakeup> watchStop;  // ends the watch over the group
  net::Thread watcher;                   // joined second
  net::Thread takingBack;                // last: joined first
};

}  // namespace ferngate::udpproxy
