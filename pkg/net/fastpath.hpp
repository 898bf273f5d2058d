// The kernel fast path: a tc ingress program (fastpath.bpf.c) that carries
// the datagrams of established sessions inside the kernel, fed by the
// relay. Loading and attaching it needs CAP_BPF and CAP_NET_ADMIN: a
// privileged step does that (attachFastPath), pinning the program's maps in
// a folder of a BPF file system and handing them to the relay's user; the
// relay, unprivileged, opens them there (FastPathMaps) and fills them. The
// sockets stay the slow path and the fallback: what the program does not
// carry reaches them as before.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/error.hpp"
#include "net/fd.hpp"
#include "net/udp_addr.hpp"

namespace ferngate::net {

// How long a relay's renewal of its lease keeps the program carrying
// (FastPathMaps::renew): a relay renews it every tick, 100 ms.
inline constexpr int64_t kFastPathLease = 2'000'000'000;

// Whether this build has the fast path (it needs clang and libbpf to build).
bool fastPathBuilt();

// Where the pins of the relay on `listen` live under `root` (a BPF file
// system): one folder for each listening address.
std::string fastPathFolder(const std::string& root, const UdpAddr& listen);

// Loads the program, pins its maps in `folder` (made, and root mounted as a
// BPF file system where it is none), writes the listening address and the
// target into its config, gives the pins to `owner` where one is named,
// and attaches the program at ingress of each of `interfaces`, adding a
// clsact qdisc where there is none. Ends any earlier attachment of the same
// folder first. "fast path: ..." on failure, with nothing left attached.
[[nodiscard]] Result<void> attachFastPath(const std::string& root, const std::string& folder,
                                          const std::vector<std::string>& interfaces,
                                          const UdpAddr& listen, const UdpAddr& target,
                                          std::optional<std::pair<uid_t, gid_t>> owner);
// Detaches the program from every interface it was attached to and
// removes the pins: nothing of it is left but the clsact qdiscs, empty,
// which stay for the next attachment (a qdisc added or deleted drops the
// packets an interface has in flight). Nothing to do where `folder` holds
// no pins.
[[nodiscard]] Result<void> detachFastPath(const std::string& folder);

// The relay's side: the maps, opened through their pins or handed over,
// and what the relay writes in them. The program's contract with the
// relay (fastpath.bpf.c, fastpath_maps.h):
// - It carries a client's datagram only through an active forward entry,
//   and a target's answer only through a reverse entry, and only while
//   the relay's lease is in force: a relay renews it every tick, so a dead
//   one's entries carry nothing past kFastPathLease (2 s).
// - Whatever of a client's it leaves to the listening socket (too long,
//   options, fragments, extension headers, held, the lease out) holds the
//   client's entry with that datagram's arrival stamp; the entry turns
//   active again only once the relay has released that stamp, i.e. sent
//   that datagram up. So no carried datagram overtakes one that took the
//   sockets, whatever the socket holds of other clients. The same holds
//   for a target's answers left to the session's socket (answered()).
// - What the sockets would drop (lengths that do not fit the packet) it
//   leaves to them and never counts.
// - The relay writes a forward entry once (held) and then only the
//   release map; the program alone writes the entry's state and stamps.
// The relay reads back the kernel's times and counts for its sweep, its
// reclaim, its drain and its counters.
class FastPathMaps {
 public:
  [[nodiscard]] static Result<FastPathMaps> open(const std::string& folder);
  // The maps as another process handed them over (a service manager's
  // store, filled by the privileged step): each known by its name, in any
  // order. "fast path: ..." where one is missing.
  [[nodiscard]] static Result<FastPathMaps> adopt(std::vector<UniqueFd> fds);
  // The descriptors to hand over, for adopt().
  std::vector<int> descriptors() const {
    return {config.get(),  forward.get(),  reverse.get(), release.get(),
            answers.get(), counters.get(), lease.get()};
  }

  // Whether the program was attached for a relay on `listen` towards
  // `target` (a folder of pins can outlive the relay it was made for).
  bool servesFor(const UdpAddr& listen, const UdpAddr& target) const;
  // Removes every entry: nothing an earlier relay entered is carried.
  void clear() const;
  // The relay vouches for its entries up to `until` (CLOCK_MONOTONIC ns),
  // or from now on for none.
  void renew(int64_t until) const;
  void lapse() const { renew(0); }

  // A session of `client`, which sent to `local`, through the socket on
  // `session`: the reverse entry first, so that the first answer is carried
  // already, then the forward one, held (the client's datagrams go to the
  // listening socket until one of them is released). NotCarried where the
  // addresses cannot be carried (another family than the target's), Full
  // where the maps hold no more.
  enum class Added { Carried, NotCarried, Full };
  Added add(const UdpAddr& client, const UdpAddr& local, const UdpAddr& session,
            uint32_t ifindex) const;
  // The relay has sent up every datagram of the client that arrived up to
  // the one stamped `stamp` (CLOCK_REALTIME ns, as the socket told it).
  void released(const UdpAddr& client, const UdpAddr& local, int64_t stamp) const;
  // The relay has sent to the client every answer that reached the socket
  // on `session` up to the one stamped `stamp`.
  void answered(const UdpAddr& session, int64_t stamp) const;
  // Removes the entries, the forward one first: what the target sends
  // afterwards reaches the session's socket.
  void remove(const UdpAddr& client, const UdpAddr& local, const UdpAddr& session) const;
  // What the program carried of a session: CLOCK_MONOTONIC times of the
  // last datagram each way (0: none), and the counts.
  struct Seen {
    int64_t upAt = 0, downAt = 0;
    uint64_t up = 0, down = 0;
  };
  Seen seen(const UdpAddr& client, const UdpAddr& local, const UdpAddr& session) const;
  // The program's counters, summed over the CPUs.
  struct Totals {
    uint64_t upDatagrams = 0, upBytes = 0, downDatagrams = 0, downBytes = 0;
    uint64_t passedLong = 0, passedHeld = 0, passedUnusual = 0, passedLapsed = 0;
    uint64_t passedMalformed = 0, passedAnswers = 0;
  };
  Totals totals() const;

 private:
  FastPathMaps() = default;
  // Each descriptor's place, by the program's name for its map.
  std::array<std::pair<const char*, UniqueFd*>, 7> slots();
  UniqueFd config, forward, reverse, release, answers, counters, lease;
};

}  // namespace ferngate::net
