// Address text: parsing, resolving, and the resolver's errors.
#pragma once

#include <string>
#include <string_view>

#include "net/error.hpp"
#include "net/udp_addr.hpp"

namespace ferngate::net {

// Parses "host:port" text whose host is empty (any local address), an IPv4
// literal, or an IPv6 literal with an optional "%zone" (an interface name or
// number) in square brackets, and whose port is decimal, 0 to 65535. Never
// consults the system's resolver or service database.
[[nodiscard]] Result<UdpAddr> parseUdpAddr(std::string_view text);

// The resolver's error about address text `text`: "address TEXT: WHY".
std::unexpected<Error> addrError(std::string_view text, std::string_view why);

// Resolves "host:port" text: as parseUdpAddr, and also host names (looked up
// once through the system resolver; the first IPv4 address is taken, or the
// first address of any family when there is none) and UDP service names.
[[nodiscard]] Result<UdpAddr> resolveUdpAddr(std::string_view text);

// The same for a TCP listener's address: service names are TCP's ("http"
// is 80). The address is held as a UdpAddr, which is an IP address and port.
[[nodiscard]] Result<UdpAddr> resolveTcpAddr(std::string_view text);

}  // namespace ferngate::net
