// The socket layer on loopback: binding rules and the error text form.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>

#include "net/udp.hpp"
#include "support.hpp"

namespace ferngate::net {
namespace {

using namespace std::chrono_literals;
using test::literal;
using test::UdpPeer;

TEST(UdpSocketTest, BindConflictsAreReportedInTheErrorForm) {
  const uint16_t port = test::freePort();
  const std::string p = std::to_string(port);
  auto first = UdpSocket::listen(literal(":" + p));
  ASSERT_TRUE(first) << first.error().text();
  // No address reuse: a second relay on the same port fails, whatever the host.
  for (const std::string& text : {":" + p, "127.0.0.1:" + p, "0.0.0.0:" + p}) {
    auto second = UdpSocket::listen(literal(text));
    ASSERT_FALSE(second) << text;
    EXPECT_EQ(second.error().text(), "listen udp " + text + ": bind: address already in use");
  }
}

TEST(UdpSocketTest, WildcardListenerIsDualStack) {
  auto conn = UdpSocket::listen(literal(":0"));
  ASSERT_TRUE(conn) << conn.error().text();
  const uint16_t port = conn->localAddr().port();
  UdpPeer v4("127.0.0.1"), v6("::1");
  v4.sendTo(literal("127.0.0.1:" + std::to_string(port)), "four");
  v6.sendTo(literal("[::1]:" + std::to_string(port)), "six");
  std::array<std::byte, 64> buf;
  for (const auto* peer : {&v4, &v6}) {
    UdpAddr from;
    auto n = conn->readFrom(buf, from);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(from, peer->addr());
    EXPECT_EQ(from.toString(), peer->addr().toString());  // 127.0.0.1:P, not [::ffff:...]
    // The reply goes back to the address as the system reported it.
    ASSERT_TRUE(conn->writeTo(std::span(buf.data(), *n), from));
    auto echoed = peer->recv();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->payload, peer == &v4 ? "four" : "six");
  }
}

TEST(UdpSocketTest, RefusalOnAConnectedSocketNamesBothEnds) {
  const uint16_t closed = test::freePort();
  const UdpAddr target = literal("127.0.0.1:" + std::to_string(closed));
  auto conn = UdpSocket::dial(target);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(conn->localAddr().toString().rfind("127.0.0.1:", 0), 0u);
  const std::string ends = conn->localAddr().toString() + "->" + target.toString();
  const std::array<std::byte, 1> one{};
  ASSERT_TRUE(conn->write(one));
  std::array<std::byte, 16> buf;
  auto n = test::readWithin(*conn, buf);  // the port-unreachable answer surfaces here
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "read udp " + ends + ": recv: connection refused");
  ASSERT_TRUE(conn->write(one));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto sent = conn->write(one);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "write udp " + ends + ": send: connection refused");
}

TEST(UdpSocketTest, ConnectedSocketHearsOnlyItsTarget) {
  UdpPeer target, stranger;
  auto conn = UdpSocket::dial(target.addr());
  ASSERT_TRUE(conn);
  stranger.sendTo(conn->localAddr(), "not for you");
  target.sendTo(conn->localAddr(), "for you");
  std::array<std::byte, 64> buf;
  auto n = test::readWithin(*conn, buf);
  ASSERT_TRUE(n && *n) << "nothing arrived";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), **n), "for you");
}

// A reader waits for readiness, as the relay's readers do: the shutdown must
// wake it. Without the wake-up the wait runs out and the test fails instead
// of hanging.
TEST(UdpSocketTest, ShutdownWakesAWaitingReader) {
  UdpPeer target;
  auto conn = UdpSocket::dial(target.addr());
  ASSERT_TRUE(conn);
  ASSERT_FALSE(test::readableWithin(conn->fd(), 0ms)) << "nothing was sent yet";
  std::jthread closer([&] { conn->shutdown(); });
  EXPECT_TRUE(test::readableWithin(conn->fd(), 10s)) << "the shutdown did not wake the reader";
  closer.join();
  const std::array<std::byte, 1> one{};
  EXPECT_FALSE(conn->write(one)) << "a shut-down socket still sends";
}

}  // namespace
}  // namespace ferngate::net
