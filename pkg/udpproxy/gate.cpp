#include "udpproxy/gate.hpp"

#include <cerrno>

namespace ferngate::udpproxy {

bool isShortage(const net::Error& error) {
  switch (error.code) {
    case EAGAIN:  // connect(): no local port left
    case EADDRNOTAVAIL:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case ENOSPC:  // epoll_ctl(): fs.epoll.max_user_watches reached
      return true;
    default:
      return false;
  }
}

std::vector<std::string> CreationGate::failed(const net::Error& error, int64_t now) {
  if (!isShortage(error)) return {error.text};
  shutUntil = now + kShutFor;
  shutBy = error;
  return log.failed("dial", error, now);
}

std::vector<std::string> CreationGate::turnedAway(int64_t now) {
  return log.failed("dial", shutBy, now);
}

}  // namespace ferngate::udpproxy
