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
  const uint16_t port = freePort(), closed = closedPort();
  RelayProcess relay({{"FERNGATE_TARGET", "127.0.0.1:" + std::to_string(closed)},
                      {"FERNGATE_PORT", "127.0.0.1:" + std::to_string(port)}});
  relay.closeLog();  // before "ferngate initialized" is written, or just after
  ASSERT_TRUE(eventually([&] { return relay.serving(port); }));
  UdpPeer client;
  for (int i = 0; i < 20; ++i) client.sendTo(loopback(port), "to nobody");  // refusals: lines
  // Still relaying: the target comes back on its port and answers.
  UdpPeer revived("127.0.0.1", closed);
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
// pipe is drained. The lines are ones that cannot fold: a target that
// refuses, then answers, then refuses again, thousands of times, and each
// stop and each return to service is a line of its own.
TEST(HardeningTest, FullLogPipeNeverStallsTheRelay) {
  const uint16_t port = freePort(), targetPort = freePort(), metricsPort = freePort();
  RelayProcess relay(
      {{"FERNGATE_TARGET", "127.0.0.1:" + std::to_string(targetPort)},
       {"FERNGATE_PORT", "127.0.0.1:" + std::to_string(port)},
       {"FERNGATE_METRICS", "127.0.0.1:" + std::to_string(metricsPort)}},
      {.nofile = std::nullopt, .binary = nullptr, .closedStd = 0, .logPipeSize = 4096});
  ASSERT_TRUE(eventually([&] { return relay.serving(port); }));
  const auto refusals = [&] {
    return metricSample(scrape(metricsPort), "ferngate_target_refusals_total");
  };
  UdpPeer flapping = UdpPeer::connected(loopback(port)), client;
  // More than the relay's queue (256 KiB) and the pipe hold, at about 90
  // bytes a line.
  constexpr int kReturns = 3500;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= kReturns; ++i) {
    flapping.send("anyone?");
    ASSERT_TRUE(eventually([&] { return refusals() == i; })) << "refusal " << i;
    UdpPeer target("127.0.0.1", targetPort);
    flapping.send("now?");
    auto got = target.recv();
    ASSERT_TRUE(got) << "return " << i;
    target.sendTo(got->from, "here");
    ASSERT_TRUE(flapping.recv()) << "return " << i << " stalled behind the log";
  }
  // The relay serves on with its log still full.
  UdpPeer target("127.0.0.1", targetPort);
  for (int i = 0; i < 20; ++i) {
    const std::string payload = "still served " + std::to_string(i);
    client.sendTo(loopback(port), payload);
    auto got = target.recv();
    ASSERT_TRUE(got) << "round trip " << i << " never reached the target";
    ASSERT_EQ(got->payload, payload);
    target.sendTo(got->from, payload);
    auto answer = client.recv();
    ASSERT_TRUE(answer) << "round trip " << i << " stalled behind the log";
    EXPECT_EQ(answer->payload, payload);
  }
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // Once the pipe is read again: every return is a line or in a count of
  // dropped lines. The refusals' own lines fold, at most one a second, and
  // may be among the dropped.
  const std::regex droppedLine(R"(^log: ([0-9]+) lines dropped$)");
  int64_t returns = 0, stops = 0, refusalLines = 0, dropped = 0;
  for (const auto& l : relay.lines(2000ms)) {
    const std::string msg = message(l);
    std::smatch m;
    if (std::regex_match(msg, m, droppedLine)) {
      dropped += std::stoll(m[1]);
    } else if (msg.find("the target answers again, after 1 refusal") != std::string::npos) {
      ++returns;
    } else if (msg.find(": the target refuses: connection refused") != std::string::npos) {
      ++stops;
    } else if (msg.find("connection refused") != std::string::npos) {
      ++refusalLines;
    } else if (msg != "ferngate initialized") {
      ADD_FAILURE() << "unexpected line: " << l;
    }
  }
  std::cout << stops << " stops and " << returns << " returns logged, " << refusalLines
            << " refusal lines, " << dropped << " lines dropped, in " << seconds << " s\n";
  EXPECT_GT(dropped, 0) << "the pipe never filled";
  EXPECT_GE(stops + returns + dropped, 2 * kReturns) << "lines lost without a count";
  // Besides the stops and returns, the refusals' folded lines: a line a
  // second at most for each of the two kinds.
  EXPECT_LE(stops + returns + dropped, 2 * kReturns + 2 * (seconds + 2))
      << "more lines counted than were made";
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
