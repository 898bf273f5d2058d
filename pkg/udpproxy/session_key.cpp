#include "udpproxy/session_key.hpp"

#include <netinet/in.h>

#include <cstring>

namespace ferngate::udpproxy {

// Read straight from the socket address: this runs for every datagram.
SessionKey SessionKey::of(const net::UdpAddr& caddr) {
  SessionKey k;
  const sockaddr* sa = caddr.sockaddrPtr();
  if (sa->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    k.port = ntohs(v6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      k.family = AF_INET;
      std::memcpy(k.addr.data(), &v6->sin6_addr.s6_addr[12], 4);
    } else {
      k.family = AF_INET6;
      std::memcpy(k.addr.data(), &v6->sin6_addr, sizeof v6->sin6_addr);
      k.scope = v6->sin6_scope_id;
    }
  } else if (sa->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    k.family = AF_INET;
    k.port = ntohs(v4->sin_port);
    std::memcpy(k.addr.data(), &v4->sin_addr, sizeof v4->sin_addr);
  } else {
    k.port = caddr.port();
  }
  return k;
}

size_t SessionKeyHash::operator()(const SessionKey& k) const {
  // Multiply-xor over the key's three words, from the table's own key, and
  // a final fold of the high bits into the low ones that the buckets use.
  constexpr uint64_t kOdd = 0x9e3779b97f4a7c15ULL;
  uint64_t words[3];
  std::memcpy(words, &k, sizeof words);
  uint64_t h = key;
  for (uint64_t w : words) h = (h ^ w) * kOdd;
  return static_cast<size_t>(h ^ (h >> 29));
}

}  // namespace ferngate::udpproxy
