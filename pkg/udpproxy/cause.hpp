// Why a session could not be made, as the metrics count it and the creation
// gate decides on it.
#pragma once

#include <cstddef>

#include "net/error.hpp"

namespace ferngate::udpproxy {

// ClientAddress: a transparent session's socket could not take its
// client's address (a socket of this host holds it, or the families differ).
enum class Cause { Descriptors, Ports, Memory, ClientAddress, Other };
inline constexpr size_t kCauses = 5;
Cause causeOf(const net::Error& error);
const char* causeName(Cause cause);

// Whether `error` reports a shortage of ports, descriptors, memory or
// buffer space rather than a fault of the request.
inline bool isShortage(const net::Error& error) {
  return causeOf(error) != Cause::Other;
}

}  // namespace ferngate::udpproxy
