#include "udpproxy/room.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <string>

#include "net/error.hpp"
#include "net/process.hpp"

namespace ferngate::udpproxy {

namespace {

constexpr const char* kPortRange = "/proc/sys/net/ipv4/ip_local_port_range";
// Linux's own default for the range.
constexpr std::pair<size_t, size_t> kDefaultPorts{32768, 60999};

// What is left of `have` after `used` and the margin: at most a quarter of
// a small limit, so that a relay allowed a few dozen descriptors still has
// room for some sessions.
size_t less(size_t have, size_t used) {
  const size_t margin = std::min(kRoomMargin, have / 4);
  return have > used + margin ? have - used - margin : 1;
}

}  // namespace

RoomLimit roomLimit(ptrdiff_t comingOrGoing, const net::ListenerChain& aside) {
  RoomLimit room{std::numeric_limits<size_t>::max(), EMFILE, {}};
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    // The directory's own entry counted too: a margin of one for a
    // descriptor held for a moment.
    const auto open = static_cast<ptrdiff_t>(net::openDescriptorEntries()) + comingOrGoing;
    room.sessions = less(lim.rlim_cur, static_cast<size_t>(std::max<ptrdiff_t>(open, 0)));
  }
  size_t low = kDefaultPorts.first, high = kDefaultPorts.second;
  std::ifstream range(kPortRange);
  if (!range) {
    room.assumed = std::string("cannot read ") + kPortRange + ": " + net::errnoMessage(errno) +
                   "; assuming the kernel's default range " + std::to_string(low) + "-" +
                   std::to_string(high);
  } else if (!(range >> low >> high) || high < low) {
    low = kDefaultPorts.first;
    high = kDefaultPorts.second;
    room.assumed = std::string("cannot read ") + kPortRange +
                   ": not a range; assuming the kernel's default range " + std::to_string(low) +
                   "-" + std::to_string(high);
  }
  high = std::min<size_t>(high, 65535);
  size_t ports = 0;
  for (size_t p = low; p <= high; ++p) ports += aside.holds(static_cast<uint16_t>(p)) ? 0 : 1;
  if (less(ports, 0) < room.sessions) {
    room.sessions = less(ports, 0);
    room.code = EADDRNOTAVAIL;
  }
  return room;
}

size_t sessionRoom() {
  return roomLimit().sessions;
}

size_t descriptorsWhenFull() {
  const size_t room = sessionRoom(), held = net::openDescriptorEntries() + kRoomMargin;
  return room > std::numeric_limits<size_t>::max() - held ? room : room + held;
}

size_t shardsAfforded() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<size_t>::max();
  }
  return std::max<size_t>(1, lim.rlim_cur / kDescriptorsPerShard);
}

}  // namespace ferngate::udpproxy
