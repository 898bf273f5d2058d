#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "net/addr.hpp"
#include "net/error.hpp"
#include "net/udp.hpp"
#include "udpproxy/session.hpp"

namespace ferngate::udpproxy {

// Session keys are the text form of the client's address. Lookups hash a
// string_view formatted on the stack, so the datagram path allocates nothing.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using SessionTable =
    std::unordered_map<std::string, std::shared_ptr<Session>, KeyHash, std::equal_to<>>;

// The idle sweep's timing. Users always get the defaults; tests shorten them.
struct Options {
  std::chrono::nanoseconds sweepPeriod = std::chrono::seconds(60);
  std::chrono::nanoseconds idleLimit = std::chrono::seconds(300);
};

// A Client is the relay as a whole: it listens on `laddr`, keeps one Session
// per client address in its table, and relays every client's datagrams to the
// one target `raddr`. A single receive loop reads the listening socket and
// files sessions; a pruner task drops sessions idle for longer than the idle
// limit. The table is guarded by `mutex`: shared to look up and relay,
// exclusive to file a session or sweep.
class Client {
 public:
  // Resolves the listen text `port`, then the target text `target`, both
  // "host:port". Returns the resolver's error unchanged. Opens no socket.
  static net::Result<std::unique_ptr<Client>> New(std::string_view port, std::string_view target,
                                                  Options options = {});

  // Binds the listening socket, starts the pruner and runs the receive loop
  // on the calling thread. Returns only the error of a failed bind (or, after
  // shutdown(), nothing).
  net::Result<void> ListenAndServe();

  // The steps of ListenAndServe, for callers that need the bound address
  // before serving: listen() binds and starts the pruner; serve() runs the
  // receive loop until shutdown().
  net::Result<void> listen();
  void serve();

  // Stops a serving relay: the receive loop returns and the pruner ends. The
  // daemon never calls it; it lets tests tear a relay down.
  void shutdown();

  // Closes every remaining session. serve() must have returned.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One sweep at monotonic time `now`: removes and closes every session idle
  // for longer than the idle limit. Returns how many it removed.
  size_t sweepSessions(int64_t now);

  // The bound listening address; valid after listen().
  const net::UdpAddr& boundAddr() const { return proxyConn->localAddr(); }
  size_t sessionCount() const;
  std::shared_ptr<Session> findSession(std::string_view key) const;

  Client(const net::UdpAddr& laddr, const net::UdpAddr& raddr, Options options);

 private:
  void pruneSessions(std::stop_token stop);
  // The session key of `caddr` in `out`. Zone names of link-local clients
  // are looked up once and remembered; only the receive loop calls this.
  std::string_view sessionKey(const net::UdpAddr& caddr,
                              std::span<char, net::UdpAddr::kMaxText> out);

  const net::UdpAddr laddr_;
  const net::UdpAddr raddr_;
  const Options options_;
  std::shared_ptr<net::UdpSocket> proxyConn;  // set by listen(), then never changes
  mutable std::shared_mutex mutex;
  SessionTable sessions;  // guarded by mutex

  std::unordered_map<uint32_t, std::string> zoneNames_;  // the receive loop's own
  std::atomic<bool> stopping_{false};
  std::mutex timerMutex_;
  std::condition_variable_any timer_;
  std::jthread pruner_;
};

}  // namespace ferngate::udpproxy
