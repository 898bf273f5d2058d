// What a shard asks of the kernel's fast path, and the one place it asks it.
//
// The program (net::FastPathMaps gives its side of the contract) carries an
// established session's datagrams both ways without the sockets. The shard
// keeps the sockets' promises through these calls, on its own thread:
// - enter(): before a session's first datagram goes up, its entries are
//   written, held. A session whose addresses the kernel cannot carry
//   (another family than the target's), or for which the maps have no
//   room (counted and said in a line), stays on the sockets.
// - sentUp(), then release() after each batch read from the listening
//   socket: a carried client's datagram that reached the socket held the
//   client's entry with its arrival stamp; once it has gone up, the stamp
//   is released and the program carries what comes after it. So nothing the
//   kernel carries overtakes what took the sockets, at any load.
//   The session's answers' thread does the same for the answers the
//   program left to the session's socket (Session, answersCarried).
// - leave(): before a session is retired, its entries go, the forward one
//   first: a late answer then reaches its socket and is dropped there, and
//   nobody else's client.
// - see(): what the kernel carried of a session is added to its own
//   stamps and counts, for the sweep and the room's reclaim (its times are
//   on the same clock and may be newer than the caller's `now`).
// - tick(): the relay's lease renewed, so that the program carries for a
//   relay that runs, and stops within net::kFastPathLease of its end.
// The relay as a whole clears the maps before it serves and lapses the
// lease when it stops (Client), and reads the program's counters for its
// metrics and its drain. A shard without a fast path has a Carrier that
// does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/error.hpp"
#include "net/fastpath.hpp"
#include "net/udp_addr.hpp"
#include "udpproxy/session.hpp"
#include "udpproxy/stats.hpp"

namespace ferngate::udpproxy {

class Carrier {
 public:
  // For the shard listening on `bound`; `maps` none: nothing is carried.
  Carrier(std::shared_ptr<const net::FastPathMaps> maps, const net::UdpAddr& bound, UpStats& stats);

  bool on() const { return maps != nullptr; }
  // `arrivedOn`: the interface the client's datagram came in on (0:
  // unknown, the program learns it).
  void enter(const std::shared_ptr<Session>& session, uint32_t arrivedOn);
  // A datagram of `session`'s client, read from the listening socket with
  // arrival `stamp` (0: unknown), is about to go up.
  void sentUp(const std::shared_ptr<Session>& session, int64_t stamp) {
    if (session->carried && stamp != 0) noteSentUp(session, stamp);
  }
  void release();
  void leave(Session& session);
  void see(Session& session) const;
  void tick(int64_t now);

 private:
  void noteSentUp(const std::shared_ptr<Session>& session, int64_t stamp);
  // The address and port the session's client sent to, as the program
  // keys it.
  net::UdpAddr localOf(const Session& session) const {
    return session.daddr.hasHost() ? session.daddr.withPort(bound.port()) : bound;
  }

  const std::shared_ptr<const net::FastPathMaps> maps;
  const net::UdpAddr bound;
  UpStats& stats;
  // Sessions with a stamp to release after the batch.
  std::vector<std::shared_ptr<Session>> held;
  const net::Error full{
      "fast path: the kernel's maps hold no more sessions: new ones take the sockets", E2BIG};
};

}  // namespace ferngate::udpproxy
