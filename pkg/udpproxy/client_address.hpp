// How the target learns each client's address: not at all (it sees the
// relay's address and the session's port), from a PROXY protocol version 2
// header before each datagram, or from the datagrams' own source, a
// session's socket being bound to its client's address and port.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "net/error.hpp"
#include "net/udp_addr.hpp"

namespace ferngate::udpproxy {

enum class ClientAddress : uint8_t { Hidden = 0, ProxyHeader = 1, Transparent = 2 };

// FERNGATE_CLIENT_ADDRESS's value: empty for Hidden, "proxy-v2" or
// "transparent". Fails with "env FERNGATE_CLIENT_ADDRESS: ..." for any
// other.
[[nodiscard]] net::Result<ClientAddress> parseClientAddress(std::string_view text);
// The value that parses as `mode` ("" for Hidden).
std::string_view clientAddressName(ClientAddress mode);

// The PROXY protocol's version 2 header for one client's datagrams: the
// binary signature, command PROXY, transport DGRAM, the client's address
// and port as the source and the address and port it sent to as the
// destination, with no TLVs: 28 bytes over IPv4, 52 over IPv6. An
// IPv4-mapped address is written as IPv4, or as IPv4-mapped IPv6 when the
// other address is IPv6. Built once for a session, so a datagram costs
// only its second buffer in the send.
class ProxyHeader {
 public:
  static constexpr size_t kMaxSize = 16 + 36;

  ProxyHeader(const net::UdpAddr& source, const net::UdpAddr& destination);
  std::span<const std::byte> bytes() const { return {data.data(), size}; }

 private:
  std::array<std::byte, kMaxSize> data{};
  size_t size = 0;
};

}  // namespace ferngate::udpproxy
