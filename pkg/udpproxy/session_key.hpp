// What a session is filed under: the client's address as a value (family,
// address, port and IPv6 scope), hashed as bytes. An IPv4-mapped IPv6 address
// is its IPv4 form, so a client is one key however the dual-stack socket
// reports it; a link-local client is one key whatever its zone is called.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/addr.hpp"

namespace ferngate::udpproxy {

struct SessionKey {
  static SessionKey of(const net::UdpAddr& caddr);

  bool operator==(const SessionKey&) const = default;

  uint16_t family = 0;
  uint16_t port = 0;
  uint32_t scope = 0;
  std::array<uint8_t, 16> addr{};
};
static_assert(sizeof(SessionKey) == 24, "no padding: the key is hashed as its bytes");

// A keyed hash of the key's bytes. `key` is chosen at random for each table,
// so that nobody who picks source addresses and ports can aim them all at
// one bucket.
struct SessionKeyHash {
  uint64_t key = 0;
  size_t operator()(const SessionKey& k) const;
};

}  // namespace ferngate::udpproxy
