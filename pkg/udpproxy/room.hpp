// How many sessions the relay can hold before the kernel refuses a new one:
// a descriptor and a local port each. Worked out at start from the
// descriptor limit and the local port range of the relay's own network
// namespace, less what the relay holds otherwise and a margin.
#pragma once

#include <cstddef>

namespace ferngate::udpproxy {

// Descriptors and ports kept free beyond the sessions' own: for the
// sockets of sessions on their way out, and for the rest of the host.
inline constexpr size_t kRoomMargin = 64;

// The sessions that fit: the smaller of the descriptors left below
// RLIMIT_NOFILE and the ports of net.ipv4.ip_local_port_range, each less the
// margin; at least one.
size_t sessionRoom();

// How many descriptors the relay holds once its room is full: those it
// holds now, the room and the margin.
size_t descriptorsWhenFull();

// Each shard holds a few descriptors of its own (a listening socket, an
// epoll set, a wake-up) whatever its sessions: at most one shard for every
// 256 descriptors of RLIMIT_NOFILE, so that shards never take much of the
// room that sessions need; at least one.
inline constexpr size_t kDescriptorsPerShard = 256;
size_t shardsAfforded();

}  // namespace ferngate::udpproxy
