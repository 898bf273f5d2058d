// The kernel fast path, run as an operator runs it by hand: the relay, as
// root, attaches its program at loopback's ingress in a network namespace
// of the test's own, its pins in a BPF file system of the test's, and
// detaches it when it stops.
#include <signal.h>
#include <sys/mount.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/fastpath.hpp"
#include "support.hpp"

namespace ferngate::test {
namespace {

TEST(FastPathTest, EstablishedSessionsAreCarriedInTheKernelInOrderAndCountedAsTheRelaysOwn) {
  if (!net::fastPathBuilt()) GTEST_SKIP() << "built without the fast path (clang, libbpf-dev)";
  if (::geteuid() != 0) GTEST_SKIP() << "attaching needs CAP_BPF and CAP_NET_ADMIN";
  char dirTemplate[] = "/tmp/ferngate-pins-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string pins = dirTemplate;
  auto why = inNewNamespace([&] {
    EchoTarget target("127.0.0.1", true);
    const uint16_t port = freePort(), metricsPort = freePort();
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(port));
    RelayProcess relay({{"FERNGATE_TARGET", target.addr().toString()},
                        {"FERNGATE_PORT", ":" + std::to_string(port)},
                        {"FERNGATE_METRICS", "127.0.0.1:" + std::to_string(metricsPort)},
                        {"FERNGATE_FASTPATH", "lo"},
                        {"FERNGATE_FASTPATH_PINS", pins}});
    ASSERT_TRUE(eventually([&] { return relay.serving(port); }));
    std::optional<std::string> said;
    for (auto line = relay.line(); line && !said; line = relay.line()) {
      if (message(*line).starts_with("fast path: ")) said = message(*line);
    }
    ASSERT_TRUE(said.has_value());
    const std::string folder = net::fastPathFolder(pins, net::UdpAddr::anyHost(port));
    if (!said->starts_with("fast path: established")) GTEST_SKIP() << *said;
    auto maps = net::FastPathMaps::open(folder);
    ASSERT_TRUE(maps) << maps.error().text();

    // Each client asks in turn; every answer comes from the address it
    // sent to, and all but the first few are carried by the kernel.
    constexpr int kClients = 20, kRounds = 20;
    std::vector<UdpPeer> clients(kClients);
    for (int r = 0; r < kRounds; ++r) {
      for (int c = 0; c < kClients; ++c) {
        const std::string ping = std::to_string(c) + " " + std::to_string(r);
        clients[c].sendTo(to, ping);
        const auto echo = clients[c].recv();
        ASSERT_TRUE(echo) << ping;
        EXPECT_EQ(echo->payload, ping);
        EXPECT_EQ(echo->from, to);
      }
    }
    const auto carried = maps->totals();
    EXPECT_GE(carried.upDatagrams, static_cast<uint64_t>(kClients * (kRounds - 2)));
    EXPECT_GE(carried.downDatagrams, static_cast<uint64_t>(kClients * (kRounds - 2)));

    // A datagram too long for the kernel takes the sockets (cut there to
    // 2,048 bytes); the short ones sent right behind it do not overtake it.
    const std::string longOne(3000, 'l');
    clients[0].sendTo(to, longOne);
    for (int i = 0; i < 5; ++i) clients[0].sendTo(to, "after " + std::to_string(i));
    std::vector<std::string> heard;
    while (heard.size() < 6) {
      auto got = clients[0].recv();
      ASSERT_TRUE(got) << heard.size() << " of 6 answers";
      heard.push_back(got->payload);
    }
    EXPECT_EQ(heard[0], longOne.substr(0, 2048));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(heard[i + 1], "after " + std::to_string(i));
    std::vector<std::string> arrived;
    for (const auto& d : target.received()) {
      if (d.payload.starts_with("after ") || d.payload.starts_with("lll")) {
        arrived.push_back(d.payload.substr(0, 8));
      }
    }
    EXPECT_EQ(arrived, (std::vector<std::string>{"llllllll", "after 0", "after 1", "after 2",
                                                 "after 3", "after 4"}));

    // Counted to the datagram, both paths summed.
    const uint64_t sent = kClients * kRounds + 6;
    const std::string text = scrape(metricsPort);
    EXPECT_EQ(metricSample(text, "ferngate_datagrams_total{direction=\"client_to_target\"}"),
              static_cast<int64_t>(sent))
        << text;
    EXPECT_EQ(metricSample(text, "ferngate_datagrams_total{direction=\"target_to_client\"}"),
              static_cast<int64_t>(sent))
        << text;

    // Stopped, the relay leaves no program on the hook and no pin behind.
    ASSERT_EQ(::kill(relay.pid(), SIGTERM), 0);
    ASSERT_EQ(relay.killedBy(), SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(sh("tc filter show dev lo ingress | grep -q fg_ingress"));
  });
  ::umount2(pins.c_str(), MNT_DETACH);
  std::filesystem::remove(pins);
  if (why) GTEST_SKIP() << "no network namespace here: " << *why;
}

}  // namespace
}  // namespace ferngate::test
