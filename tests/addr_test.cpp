// Address text: parsing, resolution, the canonical (session key) form.
#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include "net/addr.hpp"
#include "net/error.hpp"

namespace ferngate::net {
namespace {

// Checks how text becomes a UdpAddr and how a UdpAddr prints again. Tables of strings go through
// parseUdpAddr, which takes literals only, or resolveUdpAddr, which also looks up host and service
// names, and the result is compared by printed form or exact error text. Other tests fill a raw
// sockaddr by hand to reach forms that the system reports. The tests share no state but lean on
// the machine: an interface with index 1, none with index 4000, and a localhost that resolves to
// 127.0.0.1.
struct Good {
  const char* text;
  // Null where the printed form depends on the machine's interface names; family and round trip
  // are still checked.
  const char* canonical;
  // AF_UNSPEC goes with text that has no host, such as ":9000".
  int family;
};

TEST(UdpAddrTest, ParsesLiteralsToTheirCanonicalText) {
  const Good cases[] = {
      {"127.0.0.1:53", "127.0.0.1:53", AF_INET},
      {"0.0.0.0:0", "0.0.0.0:0", AF_INET},
      {"255.10.100.9:1", "255.10.100.9:1", AF_INET},
      {":9000", ":9000", AF_UNSPEC},
      {"[::1]:65535", "[::1]:65535", AF_INET6},
      {"[::]:5", "[::]:5", AF_INET6},
      {"[2001:DB8:0:0::1]:53", "[2001:db8::1]:53", AF_INET6},
      {"[::ffff:10.1.2.3]:7", "10.1.2.3:7", AF_INET},  // IPv4-mapped counts as IPv4
      {"[fe80::1%1]:53", nullptr, AF_INET6},           // zone by number, printed by name
      {"1.2.3.4:007", "1.2.3.4:7", AF_INET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parseUdpAddr(c.text);
    // ASSERT leaves the test at the first bad case, because the lines below dereference the
    // result.
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->family(), c.family);
    if (c.canonical != nullptr) {
      EXPECT_EQ(a->toString(), c.canonical);
    }
    // The canonical text parses back to the same address.
    auto again = parseUdpAddr(a->toString());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *a);
  }
}

TEST(UdpAddrTest, ZoneIsKeptAndPrintedByName) {
  char name[IF_NAMESIZE];
  // The name is asked of the system, so the test does not depend on what interface 1 is called.
  ASSERT_NE(if_indextoname(1, name), nullptr);
  auto byIndex = parseUdpAddr("[fe80::1%1]:53");
  auto byName = parseUdpAddr(std::string("[fe80::1%") + name + "]:53");
  ASSERT_TRUE(byIndex && byName);
  EXPECT_EQ(byIndex->scopeId(), 1u);
  EXPECT_EQ(*byIndex, *byName);
  EXPECT_EQ(byIndex->toString(), std::string("[fe80::1%") + name + "]:53");
  EXPECT_EQ(zoneName(1), name);
  EXPECT_EQ(zoneName(0), "");
  // A name the caller already knows is used as given.
  char buf[UdpAddr::kMaxText];
  // format() returns the length written, which bounds the view over buf.
  EXPECT_EQ(std::string_view(buf, byIndex->format(buf, "uplink0")), "[fe80::1%uplink0]:53");
  // A zone the system cannot name (its interface is gone) prints as its number.
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(53);
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &sa.sin6_addr), 1);
  // Set directly in the sockaddr, since the parser refuses "%4000" as an unknown zone.
  sa.sin6_scope_id = 4000;
  EXPECT_EQ(UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa).toString(),
            "[fe80::1%4000]:53");
}

TEST(UdpAddrTest, RejectsMalformedTextNamingTheFault) {
  const std::pair<const char*, const char*> cases[] = {
      {"9000", "address 9000: missing port in address"},
      {"", "address : missing port in address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:", "address 127.0.0.1:: missing port in address"},
      {"::1:53", "address ::1:53: too many colons in address"},
      {"[::1:53", "address [::1:53: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]53", "address [::1]53: missing port in address"},
      {"[::1]]:53", "address [::1]]:53: unexpected ']' in address"},
      {"1.2.3.4]:2", "address 1.2.3.4]:2: unexpected ']' in address"},
      {"[[::1]:2", "address [[::1]:2: unexpected '[' in address"},
      {"[]:53", "address []:53: missing address in brackets"},
      {"[1.2.3.4]:53", "address [1.2.3.4]:53: invalid IPv6 address"},
      {"[fe80::1%]:53", "address [fe80::1%]:53: empty zone"},
      {"[fe80::1%nosuchif0]:53", "address [fe80::1%nosuchif0]:53: unknown zone"},
      {"[fe80::1%4000]:53", "address [fe80::1%4000]:53: unknown zone"},  // no such interface
      {"1.2.3.4:65536", "address 1.2.3.4:65536: invalid port"},
      {"1.2.3.4:99999999999999999999", "address 1.2.3.4:99999999999999999999: invalid port"},
      {"1.2.3.4:-1", "address 1.2.3.4:-1: invalid port"},
      {"1.2.3.4: 53", "address 1.2.3.4: 53: invalid port"},
      {" :1", "lookup  : no such host"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // Resolving rather than parsing lets " :1" get as far as the lookup, while malformed text must
    // still fail with a syntax error.
    auto a = resolveUdpAddr(text);
    // The streamed text is evaluated only when the assertion fails, which is when there is an
    // address to print.
    ASSERT_FALSE(a) << "parsed as " << a->toString();
    EXPECT_EQ(a.error().text(), want);
  }
}

TEST(UdpAddrTest, ParseNeverLooksNamesUp) {
  auto a = parseUdpAddr("localhost:53");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "address localhost:53: host is not an IP address");
  // A service name in place of the port number is refused too.
  EXPECT_FALSE(parseUdpAddr("127.0.0.1:domain"));
}

TEST(UdpAddrTest, ResolvesNamesAndServices) {
  auto local = resolveUdpAddr("localhost:domain");
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ(local->toString(), "127.0.0.1:53");  // the first IPv4 address is taken

  // One character over the 63 that DNS allows in a label, so the name cannot exist.
  const std::string longLabel(64, 'a');
  const std::pair<std::string, std::string> failures[] = {
      {longLabel + ".invalid:53", "lookup " + longLabel + ".invalid: no such host"},
      {"127.0.0.1:nosuchservice", "address 127.0.0.1:nosuchservice: unknown port"},
      {"bad host:53", "lookup bad host: no such host"},
  };
  for (const auto& [text, want] : failures) {
    auto a = resolveUdpAddr(text);
    ASSERT_FALSE(a) << text;
    EXPECT_EQ(a.error().text(), want);
  }
}

TEST(UdpAddrTest, EqualityIgnoresTheIpv4MappedForm) {
  // An IPv6 socket that also takes IPv4 traffic reports its IPv4 peers in this mapped form.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(9);
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
  const UdpAddr fromSystem =
      UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
  EXPECT_EQ(fromSystem.toString(), "127.0.0.1:9");
  EXPECT_EQ(fromSystem, *parseUdpAddr("127.0.0.1:9"));
  EXPECT_NE(fromSystem, *parseUdpAddr("127.0.0.1:10"));
  EXPECT_NE(fromSystem, *parseUdpAddr("[::1]:9"));
  // Replies go back in the form the system reported.
  EXPECT_EQ(fromSystem.sockaddrPtr()->sa_family, AF_INET6);
}

TEST(EscapeTextTest, KeepsOneLineAndValidUtf8) {
  EXPECT_EQ(escapeText("a\nb\tc\r\x01\x7f"), "a\\nb\\tc\\r\\x01\\x7f");
  EXPECT_EQ(escapeText("gr\xc3\xbc\xc3\x9f"), "gr\xc3\xbc\xc3\x9f");             // UTF-8 stays
  // 0xc3 opens a two-byte sequence that "(" cannot continue, so only 0xc3 is escaped; ed a0 80
  // would encode a surrogate, which UTF-8 forbids, so all three bytes are.
  EXPECT_EQ(escapeText("\xff\xc3(\xed\xa0\x80"), "\\xff\\xc3(\\xed\\xa0\\x80");  // not UTF-8
  // Doubling the backslash keeps a literal backslash followed by n distinct from an escaped
  // newline.
  EXPECT_EQ(escapeText("back\\slash"), "back\\\\slash");
}

}  // namespace
}  // namespace ferngate::net
