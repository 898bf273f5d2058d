#include "net/http_endpoint.hpp"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "net/clock.hpp"
#include "net/fd.hpp"
#include "net/udp.hpp"

namespace ferngate::net {

struct HttpHandler {
  static constexpr const char* kPlain = "text/plain; charset=utf-8";
  static constexpr const char* kExposition = "text/plain; version=0.0.4; charset=utf-8";

  static MHD_Result reply(MHD_Connection* c, unsigned status, std::string_view text,
                          const char* allow = nullptr, const char* type = kPlain) {
    MHD_Response* r = MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    // A check polled every 100 ms must see the state of now, never a copy.
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (allow != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result queued = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return queued;
  }

  static MHD_Result handle(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char* /*version*/, const char* /*upload*/, size_t* uploadSize,
                           void** state) {
    // A request body is never wanted: answered on the first call, the rest
    // of an upload is discarded. The first call means the head is in.
    auto* endpoint = static_cast<HttpEndpoint*>(cls);
    if (*state == nullptr) {
      *state = c;
      MutexLock lock(endpoint->mutex);
      if (auto it = endpoint->connections.find(c); it != endpoint->connections.end()) {
        it->second.headDone = true;
      }
    }
    if (uploadSize != nullptr) *uploadSize = 0;
    const std::string_view m(method);
    if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
      return reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "GET, HEAD");
    }
    const std::string_view path(url);
    if (path == "/metrics") return reply(c, MHD_HTTP_OK, endpoint->body(), nullptr, kExposition);
    if (path == "/health" && endpoint->health) {
      const HttpEndpoint::Health now = endpoint->health();
      return reply(c, now.serving ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE, now.text + "\n");
    }
    return reply(c, MHD_HTTP_NOT_FOUND, "not found\n");
  }

  // The daemon's word on a connection: opened (on its thread, before any of
  // the connection's data is read) or closed (before its descriptor is).
  static void notify(void* cls, MHD_Connection* c, void** /*socketContext*/,
                     MHD_ConnectionNotificationCode code) {
    auto* endpoint = static_cast<HttpEndpoint*>(cls);
    MutexLock lock(endpoint->mutex);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      endpoint->connections.erase(c);
      return;
    }
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) endpoint->connections[c] = {info->connect_fd, monotonicNow()};
  }
};

namespace {

// A listening TCP socket on `addr`, dual-stack for a wildcard address.
Result<UniqueFd> listenTcp(const UdpAddr& addr) {
  auto failed = [&](const char* syscall, int err) {
    return std::unexpected(socketError(
        "listen", &addr, nullptr, std::string(syscall) + ": " + errnoMessage(err), err, "tcp"));
  };
  sockaddr_in6 sa{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (addr.isUnspecified()) {
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(addr.port());
    len = sizeof sa;
  } else {
    family = addr.sockaddrPtr()->sa_family;
    std::memcpy(&sa, addr.sockaddrPtr(), addr.sockaddrLen());
    len = addr.sockaddrLen();
  }
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failed("socket", errno);
  const int one = 1, zero = 0;
  // A restarted relay may bind while connections of the last one linger.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.isUnspecified()) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    return failed("bind", errno);
  }
  if (::listen(fd.get(), 64) != 0) return failed("listen", errno);
  return fd;
}

}  // namespace

Result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::start(const UdpAddr& addr,
                                                          std::function<std::string()> body,
                                                          std::function<Health()> health) {
  auto fd = listenTcp(addr);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto stop = Wakeup::make();
  if (!stop) return std::unexpected(std::move(stop.error()));
  auto endpoint =
      std::make_unique<HttpEndpoint>(Key{}, std::move(body), std::move(health), std::move(*stop));
  sockaddr_in6 bound{};
  socklen_t len = sizeof bound;
  if (getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    endpoint->local = UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&bound), len);
  }
  const int listenFd = fd->get();
  endpoint->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &HttpHandler::handle,
      endpoint.get(), MHD_OPTION_LISTEN_SOCKET, listenFd, MHD_OPTION_NOTIFY_CONNECTION,
      &HttpHandler::notify, endpoint.get(), MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxPerAddress, MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMaxRequest, MHD_OPTION_END);
  auto cannot = [&] {
    return std::unexpected(
        socketError("listen", &addr, nullptr, "cannot start the HTTP server", 0, "tcp"));
  };
  if (endpoint->daemon == nullptr) return cannot();
  (void)fd->release();  // the daemon closes it when it stops
  auto thread = startThread("fg-metrics", kThreadStack, [e = endpoint.get()] { e->watch(); });
  if (!thread) return cannot();
  endpoint->watcher = std::move(*thread);
  return endpoint;
}

void HttpEndpoint::watch() {
  constexpr int64_t kTick = 250'000'000;
  while (!stop.waitUntil(monotonicNow() + kTick)) {
    const int64_t now = monotonicNow();
    MutexLock lock(mutex);
    std::vector<std::pair<int64_t, Connection*>> headless;
    for (auto& [c, conn] : connections) {
      if (conn.headDone || conn.cut) continue;
      if (now - conn.since > kHeadDeadline) {
        cut(conn);
      } else {
        headless.emplace_back(conn.since, &conn);
      }
    }
    // Connections still without their head take at most half the places,
    // the oldest giving way, so a scrape finds a place within a tick or two.
    if (headless.size() > kMaxConnections / 2) {
      const size_t over = headless.size() - kMaxConnections / 2;
      std::nth_element(headless.begin(), headless.begin() + static_cast<ptrdiff_t>(over - 1),
                       headless.end());
      for (size_t i = 0; i < over; ++i) cut(*headless[i].second);
    }
  }
}

void HttpEndpoint::cut(Connection& conn) {
  // The daemon sees the connection end, and closes it.
  ::shutdown(conn.fd, SHUT_RDWR);
  conn.cut = true;
}

HttpEndpoint::~HttpEndpoint() {
  stop.notify();
  watcher.join();
  if (daemon != nullptr) MHD_stop_daemon(daemon);
}

}  // namespace ferngate::net
