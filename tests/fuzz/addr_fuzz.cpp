// Fuzzes "host:port" parsing with numeric hosts (no resolver): no input may
// crash it, an error's text stays on one line, and an address written as its
// text and parsed again is the same address with the same text. The first
// 16 bytes of every input, taken as an IPv6 address, must print as inet_ntop
// prints them.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "net/addr.hpp"
#include "net/error.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferngate::net;
  if (size >= 16) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, data, 16);
    const UdpAddr a = UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    char want[INET6_ADDRSTRLEN];
    if (a.family() == AF_INET6 && inet_ntop(AF_INET6, &sa.sin6_addr, want, sizeof want)) {
      check(a.toString() == "[" + std::string(want) + "]:0");
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parseUdpAddr(text);
  if (!parsed) {
    for (char c : parsed.error().text) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    return 0;
  }
  const std::string canonical = parsed->toString();
  auto again = parseUdpAddr(canonical);
  check(again.has_value());
  check(*again == *parsed);
  check(again->toString() == canonical);
  check(again->family() == parsed->family() && again->port() == parsed->port());
  return 0;
}
