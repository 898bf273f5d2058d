// Session keys: one client, one key, however the system reports its address;
// two clients, two keys.
#include <arpa/inet.h>
#include <gtest/gtest.h>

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
  // The hash's key changes where keys land: nobody can aim at one bucket
  // without knowing it.
  const SessionKey k = SessionKey::of(literal("192.0.2.1:53"));
  EXPECT_NE(SessionKeyHash{1}(k), SessionKeyHash{2}(k));
}

}  // namespace
}  // namespace ferngate::udpproxy
