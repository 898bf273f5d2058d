// ferngate-echo: a UDP echo server that is never the bottleneck of a
// benchmark: several threads, each with its own SO_REUSEPORT socket, moving
// datagrams in batches with recvmmsg/sendmmsg.
//
//   ferngate-echo HOST:PORT [THREADS] [--proxy-v2]
//                                        (--help; a bad command line is exit 2)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "net/addr.hpp"
#include "net/fd.hpp"

namespace {

constexpr int kBatch = 64;
constexpr size_t kMaxPayload = 65536;

ferngate::net::UniqueFd bindReusePort(const ferngate::net::UdpAddr& addr) {
  ferngate::net::UniqueFd fd(::socket(addr.sockaddrPtr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int one = 1, buf = 8 << 20;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (::bind(fd.get(), addr.sockaddrPtr(), addr.sockaddrLen()) != 0) {
    std::fprintf(stderr, "bind %s: %s\n", addr.toString().c_str(), std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// A PROXY protocol v2 signature, which --proxy-v2 strips with the header it
// starts, as a target that reads the protocol does.
constexpr char kProxySignature[12] = {'\r', '\n', '\r', '\n', '\0', '\r',
                                      '\n', 'Q',  'U',  'I',  'T',  '\n'};

size_t proxyHeaderLength(const char* d, size_t n) {
  if (n < 16 || std::memcmp(d, kProxySignature, sizeof kProxySignature) != 0) return 0;
  const size_t len =
      16 + (size_t{static_cast<unsigned char>(d[14])} << 8 | static_cast<unsigned char>(d[15]));
  return len <= n ? len : 0;
}

void serve(int fd, bool stripProxy) {
  std::vector<std::array<char, kMaxPayload>> bufs(kBatch);
  std::array<sockaddr_in6, kBatch> peers{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &peers[i];
      msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) {
      const size_t cut = stripProxy ? proxyHeaderLength(bufs[i].data(), msgs[i].msg_len) : 0;
      iov[i] = {bufs[i].data() + cut, msgs[i].msg_len - cut};
    }
    for (int sent = 0; sent < n;) {
      const int m = sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
      // The socket blocks while its buffer is full; what fails is a send to a
      // peer gone (a refusal reported by an earlier one): the rest of this
      // batch is not sent.
      if (m <= 0) break;
      sent += m;
    }
  }
}

}  // namespace

constexpr const char* kUsage =
    "usage: ferngate-echo HOST:PORT [THREADS] [--proxy-v2]\n"
    "  echoes every UDP datagram to its sender; THREADS (1 to 256, default 4)\n"
    "  sockets share the port (SO_REUSEPORT). Port 0 takes a free port.\n"
    "  --proxy-v2 echoes a datagram that starts with a PROXY v2 header without it.\n";

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool stripProxy = argc > 2 && std::strcmp(argv[argc - 1], "--proxy-v2") == 0;
  if (stripProxy) --argc;
  if (argc < 2 || argc > 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto addr = ferngate::net::parseUdpAddr(argv[1]);
  if (!addr || !addr->hasHost()) {
    std::fprintf(stderr, "ferngate-echo: %s\n%s",
                 addr ? "a host is required" : addr.error().text().c_str(), kUsage);
    return 2;
  }
  int threads = 4;
  if (argc == 3) {
    const char* end = argv[2] + std::strlen(argv[2]);
    auto [ptr, ec] = std::from_chars(argv[2], end, threads);
    if (ec != std::errc{} || ptr != end || threads < 1 || threads > 256) {
      std::fprintf(stderr, "ferngate-echo: THREADS must be a number from 1 to 256: %s\n%s", argv[2],
                   kUsage);
      return 2;
    }
  }
  std::vector<ferngate::net::UniqueFd> fds;
  fds.push_back(bindReusePort(*addr));
  // Port 0 took a port of the system's choosing: the others share that one.
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  getsockname(fds[0].get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const auto bound = ferngate::net::UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), len);
  for (int i = 1; i < threads; ++i) fds.push_back(bindReusePort(bound));
  std::vector<std::jthread> workers;
  for (auto& fd : fds) workers.emplace_back(serve, fd.get(), stripProxy);
  std::printf("echo ready on %s with %d threads\n", bound.toString().c_str(), threads);
  std::fflush(stdout);
}
