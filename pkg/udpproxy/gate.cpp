#include "udpproxy/gate.hpp"

namespace ferngate::udpproxy {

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
