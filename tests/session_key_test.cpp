// Session keys: one client, one key, however the system reports its address;
// two clients, two keys.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "support.hpp"
#include "udpproxy/session_key.hpp"

namespace ferngate::udpproxy {
namespace {

net::UdpAddr v6(const char* host, uint16_t port, uint32_t scope) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, host, &sa.sin6_addr), 1);
  return net::UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

TEST(SessionKeyTest, OneClientOneKey) {
  using test::literal;
  const struct {
    const char* what;
    net::UdpAddr a, b;
    bool same;
  } cases[] = {
      {"IPv4 and its IPv4-mapped form", literal("192.0.2.1:53"), v6("::ffff:192.0.2.1", 53, 0),
       true},
      {"another port", literal("192.0.2.1:53"), literal("192.0.2.1:54"), false},
      {"another address", literal("192.0.2.1:53"), literal("192.0.2.2:53"), false},
      {"IPv4 and the IPv6 of the same bytes", literal("192.0.2.1:53"), v6("::c000:201", 53, 0),
       false},
      {"a link-local client on one interface", v6("fe80::1", 53, 2), v6("fe80::1", 53, 2), true},
      {"the same on two interfaces", v6("fe80::1", 53, 2), v6("fe80::1", 53, 3), false},
  };
  const SessionKeyHash hash{0x5a17};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const SessionKey a = SessionKey::of(tc.a), b = SessionKey::of(tc.b);
    EXPECT_EQ(a == b, tc.same);
    if (tc.same) {
      EXPECT_EQ(hash(a), hash(b));
    }
  }
}

// Clients chosen to share one bucket under one key (as an attacker who knew
// it would choose them) spread over the buckets under another: without the
// key, nobody can aim at one bucket.
TEST(SessionKeyTest, CollisionsUnderOneKeyAreNoneUnderAnother) {
  constexpr size_t kBuckets = 256, kChosen = 64;
  const SessionKeyHash known{0x5a17}, other{0x9e3779b97f4a7c15};
  std::vector<SessionKey> chosen;
  for (uint32_t i = 0; chosen.size() < kChosen; ++i) {
    const SessionKey k = SessionKey::of(
        test::literal("10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) +
                      "." + std::to_string(i & 255) + ":" + std::to_string(1024 + i % 50000)));
    if (known(k) % kBuckets == 0) chosen.push_back(k);
  }
  std::map<size_t, size_t> load;
  for (const auto& k : chosen) ++load[other(k) % kBuckets];
  size_t most = 0;
  for (const auto& [bucket, n] : load) most = std::max(most, n);
  // 64 keys over 256 buckets at random: rarely more than 4 in one.
  EXPECT_LE(most, 6u) << "keys that collide under one key collide under another";
  EXPECT_GE(load.size(), 40u) << "the keys fell on few buckets";
}

}  // namespace
}  // namespace ferngate::udpproxy
