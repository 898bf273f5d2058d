// Fuzzes "host:port" parsing with numeric hosts (no resolver): no input may
// crash it, an error's text stays on one line, and an address written as its
// text and parsed again is the same address with the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parseUdpAddr(text);
  if (!parsed) {
    for (char c : parsed.error().text()) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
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
