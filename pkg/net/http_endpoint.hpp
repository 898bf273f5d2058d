// A small HTTP endpoint that serves two documents, GET /metrics and, where
// it is given, GET /health, well away
// from the datagram paths: libmicrohttpd serves the connections on a thread
// of its own, and a second thread watches them. It bounds what a client can
// take: a few connections (a few per address), a few KiB of request, a few
// seconds of idleness, and a few seconds for a request's whole head; and
// connections that have not sent their head yet hold at most half the
// places, the oldest giving way, so that clients who trickle bytes cannot
// keep a scrape out. Anything but GET or HEAD of those is answered with the
// proper error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "net/addr.hpp"
#include "net/error.hpp"
#include "net/fd.hpp"
#include "net/sync.hpp"
#include "net/task.hpp"
#include "net/wakeup.hpp"

struct MHD_Daemon;
struct MHD_Connection;

namespace ferngate::net {

class HttpEndpoint {
 public:
  static constexpr unsigned kMaxConnections = 64;
  static constexpr unsigned kMaxPerAddress = 8;
  static constexpr unsigned kIdleSeconds = 5;
  static constexpr int64_t kHeadDeadline = 5'000'000'000;  // ns for a request's whole head
  static constexpr size_t kMaxRequest = 16 << 10;          // bytes of request line and headers

  // What GET /health answers: a status (200, or 503 while not serving)
  // and a short text that says why.
  struct Health {
    bool serving = false;
    std::string text;
  };

  // Listens on `addr` (TCP; an address without a host, 0.0.0.0 or [::] is
  // every local address) and serves what `body` returns as /metrics, and
  // what `health` returns as /health, each called on the endpoint's thread
  // for each request. Fails with "listen tcp ADDR: SYSCALL: message", or
  // "listen tcp ADDR: cannot start the HTTP server".
  [[nodiscard]] static Result<std::unique_ptr<HttpEndpoint>> start(
      const UdpAddr& addr, std::function<std::string()> body, std::function<Health()> health = {});

  // Stops both threads and closes every connection and the listening socket.
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // The address it listens on (its port, when 0 was asked for).
  const UdpAddr& localAddr() const { return local; }

  struct Key {};
  HttpEndpoint(Key, std::function<std::string()> body, std::function<Health()> health, Wakeup stop)
      : body(std::move(body)), health(std::move(health)), stop(std::move(stop)) {}

 private:
  friend struct HttpHandler;

  // A connection the daemon serves: its descriptor, when it came, whether
  // its request's head has arrived, and whether it was cut (shut down, for
  // the daemon to close).
  struct Connection {
    int fd;
    int64_t since;
    bool headDone = false;
    bool cut = false;
  };

  // The watching thread: a few times a second, cuts the connections whose
  // head is overdue, and the oldest headless ones beyond half the places.
  void watch();
  void cut(Connection& conn) FERNGATE_TSA(requires_capability(mutex));

  const std::function<std::string()> body;
  const std::function<Health()> health;
  const Wakeup stop;
  UdpAddr local;
  MHD_Daemon* daemon = nullptr;  // owned; stopped by the destructor
  // What the daemon's thread reports of its connections (opened, head in,
  // closed) and the watching thread reads. A connection leaves before its
  // descriptor is closed, so a shutdown under the lock never reaches a
  // number taken again.
  Mutex mutex;
  std::unordered_map<MHD_Connection*, Connection> connections FERNGATE_GUARDED_BY(mutex);
  Thread watcher;  // last: joined first
};

}  // namespace ferngate::net
