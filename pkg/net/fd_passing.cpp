#include "net/fd_passing.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace ferngate::net {

namespace {

Error sysError(const char* syscall, int err) {
  return Error::ofCall(syscall, err);
}

// net.core.wmem_max, the most SO_SNDBUF may ask for without privileges; 0
// where it cannot be read.
int sendBufferMax() {
  std::ifstream in("/proc/sys/net/core/wmem_max");
  long max = 0;
  if (!(in >> max) || max <= 0) return 0;
  return max > (1L << 30) ? (1 << 30) : static_cast<int>(max);
}

constexpr size_t kControlSpace = CMSG_SPACE(kMaxPassedFds * sizeof(int));

}  // namespace

Result<DatagramPair> datagramPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::unexpected(sysError("socketpair", errno));
  }
  DatagramPair pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // Without the limit readable, the default stands: a smaller queue, still
  // a working one.
  if (const int max = sendBufferMax(); max > 0) {
    ::setsockopt(pair.in.get(), SOL_SOCKET, SO_SNDBUF, &max, sizeof max);
  }
  return pair;
}

Result<void> sendFds(int sock, std::span<const std::byte> data, std::span<const int> fds) {
  if (fds.size() > kMaxPassedFds) return std::unexpected(sysError("sendmsg", EINVAL));
  alignas(cmsghdr) std::array<char, kControlSpace> control{};
  iovec iov{const_cast<std::byte*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  for (;;) {
    if (::sendmsg(sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return std::unexpected(sysError("sendmsg", errno));
  }
}

Result<std::optional<PassedMessage>> peekFds(int sock, std::span<std::byte> data) {
  alignas(cmsghdr) std::array<char, kControlSpace> control{};
  iovec iov{data.data(), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t n;
  do {
    n = ::recvmsg(sock, &msg, MSG_PEEK | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(sysError("recvmsg", errno));
  }
  PassedMessage got;
  got.bytes = static_cast<size_t>(n);
  got.cut = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      got.fds.emplace_back(fd);
    }
  }
  return got;
}

Result<bool> dropHead(int sock) {
  std::byte byte;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // No control buffer: the kernel releases the message's descriptors
  // instead of opening them here.
  for (;;) {
    if (::recvmsg(sock, &msg, MSG_DONTWAIT) >= 0) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(sysError("recvmsg", errno));
  }
}

}  // namespace ferngate::net
