#include "udpproxy/client_address.hpp"

#include <netinet/in.h>

#include <cstring>
#include <string>

namespace ferngate::udpproxy {

net::Result<ClientAddress> parseClientAddress(std::string_view text) {
  if (text.empty()) return ClientAddress::Hidden;
  if (text == "proxy-v2") return ClientAddress::ProxyHeader;
  if (text == "transparent") return ClientAddress::Transparent;
  return net::fail("env FERNGATE_CLIENT_ADDRESS: \"" + net::quoteText(text) +
                   "\" is neither proxy-v2 nor transparent");
}

std::string_view clientAddressName(ClientAddress mode) {
  switch (mode) {
    case ClientAddress::ProxyHeader:
      return "proxy-v2";
    case ClientAddress::Transparent:
      return "transparent";
    case ClientAddress::Hidden:
      break;
  }
  return "";
}

namespace {

// The protocol's signature, then version 2 with command PROXY.
constexpr unsigned char kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                          0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr unsigned char kVersionProxy = 0x21;
constexpr unsigned char kInetDgram = 0x12, kInet6Dgram = 0x22;

// An address as 16 bytes of IPv6: IPv4 addresses mapped.
void putInet6(std::byte* out, const net::UdpAddr& a) {
  if (!a.hasHost()) {
    std::memset(out, 0, 16);
  } else if (a.sockaddrPtr()->sa_family == AF_INET6) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(a.sockaddrPtr())->sin6_addr, 16);
  } else {
    std::memset(out, 0, 10);
    std::memset(out + 10, 0xff, 2);
    std::memcpy(out + 12, &reinterpret_cast<const sockaddr_in*>(a.sockaddrPtr())->sin_addr, 4);
  }
}

// An IPv4 address (or an unspecified one) as its 4 bytes.
void putInet(std::byte* out, const net::UdpAddr& a) {
  if (!a.hasHost()) {
    std::memset(out, 0, 4);
  } else {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(a.sockaddrPtr())->sin_addr, 4);
  }
}

void putPort(std::byte* out, uint16_t port) {
  out[0] = std::byte(port >> 8);
  out[1] = std::byte(port & 0xff);
}

}  // namespace

ProxyHeader::ProxyHeader(const net::UdpAddr& source, const net::UdpAddr& destination) {
  const net::UdpAddr src = source.unmapped(), dst = destination.unmapped();
  // A destination with no host (the listen address's family unknown) takes
  // the source's family.
  const bool inet = src.family() == AF_INET && (dst.family() == AF_INET || !dst.hasHost());
  std::memcpy(data.data(), kSignature, sizeof kSignature);
  data[12] = std::byte(kVersionProxy);
  data[13] = std::byte(inet ? kInetDgram : kInet6Dgram);
  const size_t addrLen = inet ? 4 : 16;
  const size_t length = 2 * addrLen + 4;
  putPort(&data[14], static_cast<uint16_t>(length));
  std::byte* at = &data[16];
  if (inet) {
    putInet(at, src);
    putInet(at + 4, dst);
  } else {
    putInet6(at, src);
    putInet6(at + 16, dst);
  }
  putPort(at + 2 * addrLen, src.port());
  putPort(at + 2 * addrLen + 2, dst.port());
  size = 16 + length;
}

}  // namespace ferngate::udpproxy
