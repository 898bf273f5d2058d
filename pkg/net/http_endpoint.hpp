// A small HTTP endpoint that serves one document, GET /metrics, on a thread
// of its own (libmicrohttpd), well away from the datagram paths. It bounds
// what a client can take: a few connections, a few KiB of request, a few
// seconds of idleness; anything but GET or HEAD of /metrics is answered with
// the proper error.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/addr.hpp"
#include "net/error.hpp"

struct MHD_Daemon;

namespace ferngate::net {

class HttpEndpoint {
 public:
  static constexpr unsigned kMaxConnections = 16;
  static constexpr unsigned kMaxPerAddress = 8;
  static constexpr unsigned kIdleSeconds = 5;
  static constexpr size_t kMaxRequest = 16 << 10;  // bytes of request line and headers

  // Listens on `addr` (TCP; an address without a host, 0.0.0.0 or [::] is
  // every local address) and serves what `body` returns, called on the
  // endpoint's thread for each request. Fails with "listen tcp ADDR:
  // SYSCALL: message", or "listen tcp ADDR: cannot start the HTTP server".
  [[nodiscard]] static Result<std::unique_ptr<HttpEndpoint>> start(
      const UdpAddr& addr, std::function<std::string()> body);

  // Stops the thread and closes every connection and the listening socket.
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // The address it listens on (its port, when 0 was asked for).
  const UdpAddr& localAddr() const { return local; }

  struct Key {};
  HttpEndpoint(Key, std::function<std::string()> body) : body(std::move(body)) {}

 private:
  const std::function<std::string()> body;
  UdpAddr local;
  MHD_Daemon* daemon = nullptr;  // owned; stopped by the destructor
  friend struct HttpHandler;
};

}  // namespace ferngate::net
