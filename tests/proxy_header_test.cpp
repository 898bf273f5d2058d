// FERNGATE_CLIENT_ADDRESS=proxy-v2: every datagram the target receives
// starts with a PROXY protocol version 2 header naming the client and the
// address it sent to, the payload follows unchanged (cut at 2048 bytes, the
// header on top), and the answers come back unchanged. The headers are read
// here by a parser written to the protocol, not by the relay's code.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "support.hpp"
#include "udpproxy/client_address.hpp"

namespace ferngate::test {
namespace {

// What a header says, in text; `payload` is what follows it.
struct Parsed {
  std::string source, destination;  // "127.0.0.1:40000", "[::1]:53"
  std::string payload;
};

// Reads a version 2 header of command PROXY over DGRAM, or fails the test.
std::optional<Parsed> parse(const std::string& datagram) {
  static const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(datagram[i]); };
  if (datagram.size() < 16 || datagram.compare(0, 12, signature) != 0) {
    ADD_FAILURE() << "no PROXY v2 signature";
    return std::nullopt;
  }
  EXPECT_EQ(byte(12), 0x21) << "version 2, command PROXY";
  const bool inet = byte(13) == 0x12;
  EXPECT_TRUE(inet || byte(13) == 0x22) << "AF_INET or AF_INET6 over DGRAM, not " << +byte(13);
  const size_t length = size_t{byte(14)} << 8 | byte(15);
  const size_t addrLen = inet ? 4 : 16;
  if (length != 2 * addrLen + 4 || datagram.size() < 16 + length) {
    ADD_FAILURE() << "address block of " << length << " bytes";
    return std::nullopt;
  }
  const auto address = [&](size_t at, size_t portAt) {
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(inet ? AF_INET : AF_INET6, datagram.data() + at, text, sizeof text);
    const std::string port = std::to_string(byte(portAt) << 8 | byte(portAt + 1));
    return inet ? std::string(text) + ":" + port : "[" + std::string(text) + "]:" + port;
  };
  return Parsed{address(16, 16 + 2 * addrLen), address(16 + addrLen, 18 + 2 * addrLen),
                datagram.substr(16 + length)};
}

std::string endpoint(const std::string& host, uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

TEST(ProxyHeaderTest, NamesTheClientAndWhereItSentTo) {
  const struct {
    const char* listen;  // the relay's listen host ("" for every address)
    const char* client;  // the client's own address
    const char* sendTo;  // where the client sends
    const char* source;  // as the header gives them
    const char* destination;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"[::1]", "::1", "::1", "[::1]", "[::1]"},
      // On a wildcard listener the destination is the address the client
      // sent to, and an IPv4 client, IPv4-mapped on the dual-stack socket,
      // is written as IPv4.
      {"", "127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3"},
      {"", "::1", "::1", "[::1]", "[::1]"},
  };
  EchoTarget target("127.0.0.1", /*record=*/true);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("listen ") + c.listen + ", client " + c.client);
    const uint16_t metrics = freePort();
    auto relay = startRelay(c.listen, target.addr(), {},
                            {{"FERNGATE_CLIENT_ADDRESS", "proxy-v2"},
                             {"FERNGATE_METRICS", "127.0.0.1:" + std::to_string(metrics)}});
    const net::UdpAddr relayAddr = literal(endpoint(c.sendTo, relay.port));
    UdpPeer client(c.client);
    const size_t before = target.received().size();
    const std::vector<std::string> payloads = {"hello", "", std::string(3000, 'b')};
    for (size_t i = 0; i < payloads.size(); ++i) {
      SCOPED_TRACE(std::to_string(payloads[i].size()) + " bytes");
      client.sendTo(relayAddr, payloads[i]);
      auto answer = client.recv(5s);
      ASSERT_TRUE(answer) << "no answer";
      const auto got = target.received();
      ASSERT_EQ(got.size(), before + i + 1);
      const std::string& up = got.back().payload;
      auto seen = parse(up);
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->source, std::string(c.source) + ":" + std::to_string(client.port()));
      EXPECT_EQ(seen->destination, std::string(c.destination) + ":" + std::to_string(relay.port));
      // The payload cut at 2048 bytes, the header on top of them.
      EXPECT_EQ(seen->payload.size(), std::min<size_t>(payloads[i].size(), 2048));
      EXPECT_TRUE(seen->payload == payloads[i].substr(0, 2048));
      // The target's answer (its echo) reaches the client as it was sent,
      // cut at 2048 bytes like any answer.
      EXPECT_TRUE(answer->payload == up.substr(0, 2048));
    }
    const size_t header = std::string(c.source).starts_with("[") ? 52 : 28;
    // Counted apart: the payloads as ever, the headers on their own. Each
    // thread counts a datagram once it has sent it, and the answer can be
    // faster: wait until every count is in.
    const auto counted = [&](const std::string& text) {
      return metricSample(text, R"(ferngate_datagrams_total{direction="target_to_client"})") == 3 &&
             metricSample(text, R"(ferngate_bytes_total{direction="client_to_target"})") ==
                 5 + 2048 &&
             metricSample(text, "ferngate_proxy_header_bytes_total") ==
                 static_cast<int64_t>(3 * header);
    };
    std::string text;
    EXPECT_TRUE(eventually([&] { return counted(text = scrape(metrics)); })) << text;
  }
}

// Without the setting the target gets the payloads alone, as ever.
TEST(ProxyHeaderTest, UnsetSendsThePayloadAlone) {
  EchoTarget target("127.0.0.1", /*record=*/true);
  auto relay = startRelay("127.0.0.1", target.addr());
  UdpPeer client;
  client.sendTo(literal("127.0.0.1:" + std::to_string(relay.port)), "hello");
  auto answer = client.recv(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, "hello");
  ASSERT_EQ(target.received().size(), 1u);
  EXPECT_EQ(target.received()[0].payload, "hello");
}

// Address pairs of either family, as a session of each kind of listener
// meets them, written as the protocol lays them out.
TEST(ProxyHeaderTest, LaysOutEachFamily) {
  const auto bytes = [](const udpproxy::ProxyHeader& h) {
    std::string out;
    for (std::byte b : h.bytes()) out += static_cast<char>(b);
    return out;
  };
  const std::string sig("\r\n\r\n\0\r\nQUIT\n\x21", 13);
  const struct {
    const char* source;
    const char* destination;
    std::string expected;  // after the signature and version
  } cases[] = {
      {"192.0.2.1:1234", "198.51.100.7:53",
       std::string("\x12\x00\x0c\xc0\x00\x02\x01\xc6\x33\x64\x07\x04\xd2\x00\x35", 15)},
      // IPv4-mapped on both sides: IPv4.
      {"[::ffff:192.0.2.1]:1234", "[::ffff:198.51.100.7]:53",
       std::string("\x12\x00\x0c\xc0\x00\x02\x01\xc6\x33\x64\x07\x04\xd2\x00\x35", 15)},
      {"[2001:db8::1]:1234", "[2001:db8::2]:53",
       std::string("\x22\x00\x24", 3) + std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') +
           "\x01" + std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x02" +
           std::string("\x04\xd2\x00\x35", 4)},
      // Families that differ: both as IPv6, the IPv4 one mapped.
      {"192.0.2.1:1234", "[2001:db8::2]:53",
       std::string("\x22\x00\x24", 3) + std::string(10, '\0') +
           std::string("\xff\xff\xc0\x00\x02\x01", 6) + std::string("\x20\x01\x0d\xb8", 4) +
           std::string(11, '\0') + "\x02" + std::string("\x04\xd2\x00\x35", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    EXPECT_EQ(bytes(udpproxy::ProxyHeader(literal(c.source), literal(c.destination))),
              sig + c.expected);
  }
}

}  // namespace
}  // namespace ferngate::test
