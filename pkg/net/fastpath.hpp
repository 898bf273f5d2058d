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

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/error.hpp"
#include "net/fd.hpp"
#include "net/udp_addr.hpp"

namespace ferngate::net {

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

// The relay's side: the maps, opened through their pins.
class FastPathMaps {
 public:
  [[nodiscard]] static Result<FastPathMaps> open(const std::string& folder);
  // The maps as another process handed them over (a service manager's
  // store, filled by the privileged step): each known by its name, in any
  // order. "fast path: ..." where one is missing.
  [[nodiscard]] static Result<FastPathMaps> adopt(std::vector<UniqueFd> fds);
  // The descriptors to hand over, for adopt().
  std::vector<int> descriptors() const { return {forward.get(), reverse.get(), counters.get()}; }

  // A session of `client`, which sent to `local`, through the socket on
  // `session`: the reverse entry first, so that the first answer is carried
  // already, then the forward one, held (the client's datagrams go to the
  // listening socket until activate()). False where the addresses cannot
  // be carried (another family than the target's, or the map full).
  // `ifindex`: the interface the client's datagram came in on, where its
  // answers leave; 0: the program learns it from the client's next one.
  bool add(const UdpAddr& client, const UdpAddr& local, const UdpAddr& session,
           uint32_t ifindex) const;
  // The client's datagrams are carried from now on.
  void activate(const UdpAddr& client, const UdpAddr& local, const UdpAddr& session) const;
  // Removes both entries, the forward one first: what the target sends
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
    uint64_t passedLong = 0, passedHeld = 0;
  };
  Totals totals() const;

 private:
  FastPathMaps(UniqueFd forward, UniqueFd reverse, UniqueFd counters)
      : forward(std::move(forward)), reverse(std::move(reverse)), counters(std::move(counters)) {}
  UniqueFd forward, reverse, counters;
};

}  // namespace ferngate::net
