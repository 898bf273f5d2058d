// Why a session could not be made, as the metrics count it and the creation
// gate decides on it.
#pragma once

#include <cstddef>

#include "net/error.hpp"

namespace ferngate::udpproxy {

enum class Cause { Descriptors, Ports, Memory, Other };
inline constexpr size_t kCauses = 4;
Cause causeOf(const net::Error& error);
const char* causeName(Cause cause);

// Whether `error` reports a shortage of ports, descriptors, memory or
// buffer space rather than a fault of the request.
inline bool isShortage(const net::Error& error) {
  return causeOf(error) != Cause::Other;
}

}  // namespace ferngate::udpproxy
