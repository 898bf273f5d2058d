// What the receive loop does when sessions cannot be made. A creation that
// fails for want of a resource (ports, descriptors, memory) costs far more
// than one that succeeds (the kernel searches the whole port range first),
// so after one the gate stays shut to new clients for a short while, and
// the clients that already have sessions keep the loop to themselves.
// Every datagram dropped for a shortage, by a failed creation or at the shut
// gate, is counted in the relay's folded log: one line a second at most,
// and no count lost. Used by one thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/error.hpp"
#include "net/folded_log.hpp"
#include "udpproxy/cause.hpp"

namespace ferngate::udpproxy {

class CreationGate {
 public:
  static constexpr int64_t kShutFor = 100'000'000;  // ns a resource failure shuts the gate

  // Counts go to `log`, which must outlive the gate.
  explicit CreationGate(net::FoldedLog& log) : log(log) {}

  // Whether a new client may try to make its session at `now`.
  bool open(int64_t now) const { return now >= shutUntil; }
  // Opens the gate before its time: a sweep has freed room.
  void reopen() { shutUntil = 0; }

  // A creation failed with `error` at `now`; returns the lines to log now
  // (folded, as every failure is). A failure for want of a resource shuts
  // the gate.
  [[nodiscard]] std::vector<std::string> failed(const net::Error& error, int64_t now);
  // A new client's datagram dropped while the gate is shut: one more of the
  // failure that shut it. Returns the lines to log now.
  [[nodiscard]] std::vector<std::string> turnedAway(int64_t now);

 private:
  net::FoldedLog& log;
  int64_t shutUntil = 0;
  net::Error shutBy;  // the shortage that shut the gate last
};

}  // namespace ferngate::udpproxy
