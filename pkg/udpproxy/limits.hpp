// The relay's fixed sizes.
#pragma once

#include <cstddef>

namespace ferngate::udpproxy {

// Datagrams are relayed up to this many bytes; longer ones are cut.
inline constexpr size_t kMaxDatagram = 2048;

}  // namespace ferngate::udpproxy
