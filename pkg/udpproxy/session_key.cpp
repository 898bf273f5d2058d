#include "udpproxy/session_key.hpp"

#include <netinet/in.h>

#include <cstring>

namespace ferngate::udpproxy {

SessionKey SessionKey::of(const net::UdpAddr& caddr) {
  const net::UdpAddr a = caddr.unmapped();
  SessionKey k;
  k.family = static_cast<uint16_t>(a.family());
  k.port = a.port();
  if (k.family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a.sockaddrPtr());
    std::memcpy(k.addr.data(), &v4->sin_addr, sizeof v4->sin_addr);
  } else if (k.family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a.sockaddrPtr());
    std::memcpy(k.addr.data(), &v6->sin6_addr, sizeof v6->sin6_addr);
    k.scope = v6->sin6_scope_id;
  }
  return k;
}

namespace {

// splitmix64's finaliser: every input bit moves every output bit.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

size_t SessionKeyHash::operator()(const SessionKey& k) const {
  uint64_t words[3];
  std::memcpy(words, &k, sizeof words);
  uint64_t h = mix(key ^ words[0]);
  h = mix(h ^ words[1]);
  return static_cast<size_t>(mix(h ^ words[2]));
}

}  // namespace ferngate::udpproxy
