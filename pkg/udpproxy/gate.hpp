// What the receive loop does when sessions cannot be made. A creation that
// fails for want of a resource (ports, descriptors, memory) costs far more
// than one that succeeds (the kernel searches the whole port range first),
// so after one the gate stays shut to new clients for a short while, and
// the clients that already have sessions keep the loop to themselves.
// Repeats of the same failure are logged once a second with a count rather
// than once per datagram. Used by one thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/error.hpp"

namespace ferngate::udpproxy {

class CreationGate {
 public:
  static constexpr int64_t kShutFor = 100'000'000;     // ns a resource failure shuts the gate
  static constexpr int64_t kLogEvery = 1'000'000'000;  // ns between lines about one failure

  // Whether a new client may try to make its session at `now`.
  bool open(int64_t now) const { return now >= shutUntil; }
  // Opens the gate before its time: a sweep has freed room.
  void reopen() { shutUntil = 0; }

  // A creation failed with `error`; returns the lines to log now. Only
  // failures for want of a resource shut the gate and are counted; every
  // other failure is logged as it stands.
  [[nodiscard]] std::vector<std::string> failed(const net::Error& error, int64_t now);
  // A new client's datagram dropped while the gate is shut: counted as one
  // more of the failure that shut it.
  void turnedAway() { ++suppressed; }

 private:
  int64_t shutUntil = 0;
  std::string lastText;     // the resource failure last logged
  int64_t lastLine = 0;     // when it was logged
  uint64_t suppressed = 0;  // repeats since then, not yet logged
};

// Whether `error` reports a shortage of ports, descriptors, memory or
// buffer space rather than a fault of the request.
bool isShortage(const net::Error& error);

}  // namespace ferngate::udpproxy
