#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/addr.hpp"
#include "net/error.hpp"
#include "net/folded_log.hpp"
#include "net/poller.hpp"
#include "net/sync.hpp"
#include "net/task.hpp"
#include "net/udp.hpp"
#include "net/wakeup.hpp"
#include "udpproxy/gate.hpp"
#include "udpproxy/room.hpp"
#include "udpproxy/session.hpp"
#include "udpproxy/session_key.hpp"

namespace ferngate::test {
class ClientPeer;
}

namespace ferngate::udpproxy {

using SessionTable = std::unordered_map<SessionKey, std::shared_ptr<Session>, SessionKeyHash>;

// The first sweep comes one period after `start`; a sweep that ends at `now`
// with its tick `due` sets the next tick one period after `due`, or, when
// sweeps ran so late that further ticks fell due meanwhile, the latest of
// those, at once: missed ticks never pile up.
int64_t nextTick(int64_t due, int64_t now, int64_t period);

// A Client is the relay as a whole: it listens on `laddr`, keeps one Session
// per client address in its table, and relays every client's datagrams to the
// one target `raddr`. A single receive loop reads the listening socket and
// files sessions; a few reader threads relay the target's answers; a pruner
// drops sessions idle for longer than five minutes. The table is guarded by
// `mutex`: shared to look up and relay, exclusive to file a session or sweep.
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

  // Binds the listening socket, starts the readers and the pruner, and runs
  // the receive loop on the calling thread for as long as the process lives.
  // Returns only an error: that of the bind, or of a thread that could not
  // be started, in the form "listen udp LADDR: ...".
  [[nodiscard]] net::Error ListenAndServe();

  // The relay's counts in the Prometheus text format. Safe from any thread,
  // before and while the relay serves.
  std::string Metrics() const;

  // Stops the readers and closes every remaining session.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Client(Key, const net::UdpAddr& laddr, const net::UdpAddr& raddr);

 private:
  friend class test::ClientPeer;

  // Binds and starts the readers and the pruner.
  [[nodiscard]] net::Result<void> start();
  // The receive loop, until stop().
  void serve();
  // Ends the receive loop and the pruner; the daemon never stops.
  void stop();

  void pruneSessions();
  // One sweep at monotonic time `now`: removes and closes every session idle
  // for longer than idleLimit, holding the table's lock only briefly at a
  // time and closing with no lock held. Returns how many it removed.
  size_t sweepSessions(int64_t now);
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

  const net::UdpAddr laddr;
  const net::UdpAddr raddr;
  std::shared_ptr<net::UdpSocket> proxyConn;  // set by start(), then never changes
  mutable net::SharedMutex mutex;
  SessionTable sessions FERNGATE_GUARDED_BY(mutex);

  std::chrono::nanoseconds sweepPeriod = std::chrono::seconds(60);
  std::chrono::nanoseconds idleLimit = std::chrono::seconds(300);
  // A session that carried a datagram this recently never gives way: an
  // answer may still be on its way, and a client that retries (a resolver
  // waits a second or two) finds its session.
  std::chrono::nanoseconds reclaimFloor = std::chrono::seconds(5);
  size_t room = 0;  // sessions that fit (sessionRoom()); set by start()
  // The table size at which a creation last failed for want of a resource;
  // forgotten when a sweep frees room. The receive loop's own.
  size_t failedAt = SIZE_MAX;
  int64_t noReclaimUntil = 0;  // no session can give way before; the receive loop's own
  // The counts, shared with the sessions, and the folded log of every line
  // a datagram can cause; the pruner writes what is due once a second.
  const std::shared_ptr<Telemetry> telemetry =
      std::make_shared<Telemetry>(net::Poller::defaultReaders());
  CreationGate gate{telemetry->log};    // the receive loop's own
  std::atomic<uint64_t> sweeps{0};      // sweeps the timer has run
  std::atomic<bool> sweepFreed{false};  // set by a sweep that removed sessions
  std::atomic<bool> stopping{false};
  std::unique_ptr<net::Poller> poller;
  std::optional<net::Wakeup> pruneStop;
  net::Thread pruner;  // last: joined first
};

}  // namespace ferngate::udpproxy
