#include "udpproxy/gate.hpp"

#include "udpproxy/stats.hpp"

#include <cerrno>

namespace ferngate::udpproxy {

bool isShortage(const net::Error& error) {
  return causeOf(error) != Cause::Other;
}

std::vector<std::string> CreationGate::failed(const net::Error& error, int64_t now) {
  if (isShortage(error)) {
    shutUntil = now + kShutFor;
    shutBy = error;
  }
  return log.failed("dial", error, now);
}

std::vector<std::string> CreationGate::turnedAway(int64_t now) {
  return log.failed("dial", shutBy, now);
}

}  // namespace ferngate::udpproxy
