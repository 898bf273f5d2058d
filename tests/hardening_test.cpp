// The built relay under conditions an operator or an attacker can make:
// closed standard descriptors, a log nobody reads, datagrams that would
// circle, and bursts of answers.
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>

#include <gtest/gtest.h>

#include "support.hpp"

namespace ferngate::test {
namespace {

net::UdpAddr loopback(uint16_t port) {
  return literal("127.0.0.1:" + std::to_string(port));
}

// Started with standard input, output or error closed, the relay would hand
// those numbers to its sockets; its log lines must never reach the target.
TEST(HardeningTest, ClosedStandardDescriptorsNeverCarryLogLines) {
  for (int closed : {1, 2, 4, 7}) {
    SCOPED_TRACE(closed);
    UdpPeer target;
    const uint16_t port = freePort();
    RelayProcess relay({{"FERNGATE_TARGET", target.addr().toString()},
                        {"FERNGATE_PORT", "127.0.0.1:" + std::to_string(port)}},
                       {.nofile = 20, .binary = nullptr, .closedStd = closed});
    ASSERT_TRUE(eventually([&] { return relay.serving(port); }));
    // More clients than descriptors: the failures are logged, somewhere.
    std::vector<std::unique_ptr<UdpPeer>> clients;
    for (int i = 0; i < 20; ++i) {
      clients.push_back(std::make_unique<UdpPeer>());
      clients.back()->sendTo(loopback(port), "client " + std::to_string(i));
    }
    int got = 0;
    while (auto d = target.recv(300ms)) {
      EXPECT_TRUE(d->payload.starts_with("client ")) << "the target got: " << d->payload;
      ++got;
    }
    EXPECT_GT(got, 0);
    EXPECT_LT(got, 20) << "the descriptor limit never bit";
    EXPECT_FALSE(relay.wait(0ms)) << "the relay stopped";
  }
}

// A log whose reader has gone is no reason to stop relaying.
TEST(HardeningTest, LogReaderGoneKeepsTheRelayRunning) {
  EchoTarget target;
  const uint16_t port = freePort(), closedPort = freePort();
  RelayProcess relay({{"FERNGATE_TARGET", "127.0.0.1:" + std::to_string(closedPort)},
                      {"FERNGATE_PORT", "127.0.0.1:" + std::to_string(port)}});
  relay.closeLog();  // before "ferngate initialized" is written, or just after
  ASSERT_TRUE(eventually([&] { return relay.serving(port); }));
  UdpPeer client;
  for (int i = 0; i < 20; ++i) client.sendTo(loopback(port), "to nobody");  // refusals: lines
  // Still relaying: the target comes back on its port and answers.
  UdpPeer revived("127.0.0.1", closedPort);
  client.sendTo(loopback(port), "anyone?");
  std::optional<Datagram> got;
  do {
    got = revived.recv();
    ASSERT_TRUE(got) << "nothing reached the revived target";
  } while (got->payload != "anyone?");
  revived.sendTo(got->from, got->payload);
  auto answer = client.recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, "anyone?");
  EXPECT_FALSE(relay.wait(0ms)) << "the relay ended when its log reader went";
}

// A full log pipe nobody reads: established clients are still served, the
// lines that do not fit are dropped, and their count is logged once the
// pipe is drained.
TEST(HardeningTest, FullLogPipeNeverStallsTheRelay) {
  const uint16_t port = freePort(), targetPort = freePort();
  RelayProcess relay(
      {{"FERNGATE_TARGET", "127.0.0.1:" + std::to_string(targetPort)},
       {"FERNGATE_PORT", "127.0.0.1:" + std::to_string(port)}},
      {.nofile = std::nullopt, .binary = nullptr, .closedStd = 0, .logPipeSize = 4096});
  ASSERT_TRUE(eventually([&] { return relay.serving(port); }));
  UdpPeer noisy, client;
  // With the target's port closed every datagram comes back refused and is
  // logged: more lines than the pipe and the relay's queue hold, and fewer
  // datagrams than the listening socket queues.
  for (int batch = 0; batch < 8; ++batch) {
    for (int i = 0; i < 2000; ++i) noisy.sendTo(loopback(port), "x");
    std::this_thread::sleep_for(50ms);  // pacing only: lets the relay drain its socket
  }
  // Every refusal read before the target opens its port: a backlog relayed
  // to it afterwards would overflow its queue, and the client's datagrams
  // with it. At most one batch of reads may still be on its way.
  ASSERT_TRUE(eventually([&] { return receiveQueued(port) == 0u; }, 60s))
      << "the relay never read its backlog";
  UdpPeer target("127.0.0.1", targetPort);
  for (int i = 0; i < 20; ++i) {
    const std::string payload = "still served " + std::to_string(i);
    client.sendTo(loopback(port), payload);
    std::optional<Datagram> got;
    do {
      got = target.recv();
      ASSERT_TRUE(got) << "round trip " << i << " never reached the target";
    } while (got->payload != payload);
    target.sendTo(got->from, payload);
    auto answer = client.recv();
    ASSERT_TRUE(answer) << "round trip " << i << " stalled behind the log";
    EXPECT_EQ(answer->payload, payload);
  }
  // The refusals were logged, folded, once the pipe is read again.
  bool refusal = false;
  for (const auto& l : relay.lines(2000ms)) {
    refusal = refusal || message(l).find("connection refused") != std::string::npos;
  }
  EXPECT_TRUE(refusal) << "no line about the refusals";
}

// A datagram whose source is the target itself is not relayed: relayed, its
// answer would go back to the target, which would answer again, for ever.
TEST(HardeningTest, DatagramFromTheTargetDoesNotCircle) {
  EchoTarget target;
  auto relay = startRelay("127.0.0.1", target.addr());
  target.sendFrom(loopback(relay.port), "round and round");
  UdpPeer client;  // after it, in the same queue: its answer marks the end
  client.sendTo(loopback(relay.port), "hello");
  auto got = client.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "hello");
  EXPECT_EQ(target.echoed(), 1u) << "the target's own datagram came back to it";
  EXPECT_FALSE(relay.process->line(100ms)) << "a dropped loop is not logged";
}

// The checksum of a UDP datagram over IPv4, pseudo-header included.
uint16_t udpChecksum(const iphdr& ip, const std::string& segment) {
  uint32_t sum = 0;
  auto add = [&](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i + 1 < n; i += 2) sum += (b[i] << 8) | b[i + 1];
    if (n % 2) sum += b[n - 1] << 8;
  };
  add(&ip.saddr, 4);
  add(&ip.daddr, 4);
  sum += IPPROTO_UDP + static_cast<uint32_t>(segment.size());
  add(segment.data(), segment.size());
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// A datagram that claims to come from the relay's own address is not
// relayed either: its answer would be the relay's next new client.
TEST(HardeningTest, DatagramFromTheRelaysOwnAddressDoesNotCircle) {
  net::UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  if (!raw) GTEST_SKIP() << "a raw socket needs root: " << std::strerror(errno);
  EchoTarget target;
  auto relay = startRelay("127.0.0.1", target.addr());
  // IPv4 and UDP headers by hand, source and destination the relay's address.
  const std::string payload = "from myself";
  udphdr udp{};
  udp.source = udp.dest = htons(relay.port);
  udp.len = htons(static_cast<uint16_t>(sizeof udp + payload.size()));
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.saddr = ip.daddr = htonl(INADDR_LOOPBACK);
  ip.tot_len = htons(static_cast<uint16_t>(sizeof ip + sizeof udp + payload.size()));
  std::string segment(reinterpret_cast<const char*>(&udp), sizeof udp);
  segment += payload;
  udp.check = udpChecksum(ip, segment);
  std::string packet(reinterpret_cast<const char*>(&ip), sizeof ip);
  packet.append(reinterpret_cast<const char*>(&udp), sizeof udp);
  packet += payload;
  const net::UdpAddr to = loopback(relay.port);
  ASSERT_EQ(
      ::sendto(raw.get(), packet.data(), packet.size(), 0, to.sockaddrPtr(), to.sockaddrLen()),
      static_cast<ssize_t>(packet.size()))
      << std::strerror(errno);
  UdpPeer client;
  client.sendTo(to, "hello");
  auto got = client.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "hello");
  EXPECT_EQ(target.echoed(), 1u) << "the spoofed datagram reached the target";
}

// A target that answers one datagram with a burst of large datagrams: the
// upstream socket holds the whole burst, for each of several clients. The
// burst is what a receive buffer holds on this host: the relay asks for
// 1 MiB, the kernel grants twice the smaller of that and net.core.rmem_max,
// and charges a 2048-byte datagram about 4.5 KiB.
TEST(HardeningTest, BurstsOfAnswersAreAllDelivered) {
  UdpPeer target;
  auto relay = startRelay("127.0.0.1", target.addr());
  const size_t rmemMax = kernelSetting("net.core.rmem_max");
  constexpr int kClients = 10;
  const int kBurst =
      static_cast<int>(std::min<size_t>(100, 2 * std::min<size_t>(1 << 20, rmemMax) / 5120));
  std::cout << "bursts of " << kBurst << " answers\n";
  const std::string big(2048, 'b');
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    UdpPeer client;
    const int room = 4 << 20;
    setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    client.sendTo(loopback(relay.port), "burst please");
    auto request = target.recv();
    ASSERT_TRUE(request);
    for (int i = 0; i < kBurst; ++i) target.sendTo(request->from, big);
    int got = 0;
    while (got < kBurst) {
      auto d = client.recv();
      if (!d) break;
      EXPECT_EQ(d->payload, big);
      ++got;
    }
    EXPECT_EQ(got, kBurst);
  }
}

}  // namespace
}  // namespace ferngate::test
