// The kernel fast path, run as an operator runs it by hand: the relay, as
// root, attaches its program in network namespaces of the test's own (at
// loopback's ingress, and at the ingress of veths between three hosts),
// its pins in a BPF file system of the test's, and detaches it when it
// stops.
#include <signal.h>
#include <sys/mount.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "in_process_relay.hpp"
#include "net/fastpath.hpp"
#include "net/udp_addr.hpp"
#include "support.hpp"

namespace ferngate::test {
namespace {

// A BPF file system of the test's own, for the pins.
class PinsFolder {
 public:
  PinsFolder() {
    char dirTemplate[] = "/tmp/ferngate-pins-XXXXXX";
    if (::mkdtemp(dirTemplate) != nullptr) path = dirTemplate;
  }
  ~PinsFolder() {
    ::umount2(path.c_str(), MNT_DETACH);
    std::filesystem::remove(path);
  }
  PinsFolder(const PinsFolder&) = delete;
  PinsFolder& operator=(const PinsFolder&) = delete;
  std::string path;
};

TEST(FastPathTest, EstablishedSessionsAreCarriedInTheKernelInOrderAndCountedAsTheRelaysOwn) {
  if (!net::fastPathBuilt()) GTEST_SKIP() << "built without the fast path (clang, libbpf-dev)";
  if (::geteuid() != 0) GTEST_SKIP() << "attaching needs CAP_BPF and CAP_NET_ADMIN";
  PinsFolder folderOfPins;
  const std::string& pins = folderOfPins.path;
  auto why = inNewNamespace([&] {
    auto target = std::make_unique<EchoTarget>("127.0.0.1", true);
    const uint16_t port = freePort(), metricsPort = freePort();
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(port));
    RelayProcess relay({{"FERNGATE_TARGET", target->addr().toString()},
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
    for (const auto& d : target->received()) {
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

    // The target gone, the kernel carries on to its port, and the refusals
    // its host sends back reach the sessions' sockets and are counted.
    target.reset();
    for (int c = 0; c < 3; ++c) clients[c].sendTo(to, "to nobody");
    EXPECT_TRUE(eventually(
        [&] { return metricSample(scrape(metricsPort), "ferngate_target_refusals_total") >= 1; }));
    EXPECT_GE(maps->totals().upDatagrams, carried.upDatagrams + 3);

    // Stopped, the relay leaves no program on the hook and no pin behind.
    ASSERT_EQ(::kill(relay.pid(), SIGTERM), 0);
    ASSERT_EQ(relay.killedBy(), SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(sh("tc filter show dev lo ingress | grep -q fg_ingress"));
  });
  if (why) GTEST_SKIP() << "no network namespace here: " << *why;
}

// The sweep reads the kernel's times: a client whose datagrams only the
// kernel carries keeps its session, and its port, while one idle beside it
// is swept; a time newer than the sweep's own clock is no age at all.
TEST(FastPathTest, TheSweepSparesAClientTheKernelCarriesAndTakesAnIdleOne) {
  if (!net::fastPathBuilt()) GTEST_SKIP() << "built without the fast path (clang, libbpf-dev)";
  if (::geteuid() != 0) GTEST_SKIP() << "attaching needs CAP_BPF and CAP_NET_ADMIN";
  PinsFolder pins;
  auto why = inNewNamespace([&] {
    EchoTarget target("127.0.0.1", true);
    const net::UdpAddr listen = literal("127.0.0.1:" + std::to_string(freePort()));
    const std::string folder = net::fastPathFolder(pins.path, listen);
    auto attached =
        net::attachFastPath(pins.path, folder, {"lo"}, listen, target.addr(), std::nullopt);
    ASSERT_TRUE(attached) << attached.error().text();
    auto maps = net::FastPathMaps::open(folder);
    ASSERT_TRUE(maps) << maps.error().text();
    auto kernel = std::make_shared<const net::FastPathMaps>(std::move(*maps));
    {
      // Idle for 15 ms is idle for too long here.
      InProcessRelay relay(target.addr(), {.sweepPeriod = 1h, .idleLimit = 15ms}, listen.toString(),
                           std::nullopt, kernel);
      UdpPeer a, b;
      auto ask = [&](const UdpPeer& client, const std::string& what) {
        client.sendTo(listen, what);
        auto echo = client.recv();
        return echo && echo->payload == what;
      };
      // Two rounds each: the first goes through the sockets and tells the
      // kernel where the target is.
      for (const char* round : {"1", "2"}) {
        ASSERT_TRUE(ask(a, std::string("a") + round));
        ASSERT_TRUE(ask(b, std::string("b") + round));
      }
      const int64_t bLast = monotonicNow();
      std::this_thread::sleep_for(20ms);
      const int64_t aFirst = monotonicNow();
      const uint64_t carriedBefore = kernel->totals().upDatagrams;
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(ask(a, "a hard " + std::to_string(i)));
      EXPECT_EQ(kernel->totals().upDatagrams - carriedBefore, 50u);
      // Swept as of aFirst: b, idle 20 ms; not a, whose sockets have been
      // idle as long but whose kernel times are newer than aFirst.
      ASSERT_GE(aFirst - bLast, 20'000'000);
      EXPECT_EQ(relay.sweep(aFirst), 1u);
      EXPECT_TRUE(relay.find(a.addr()));
      EXPECT_FALSE(relay.find(b.addr()));
      // b's entries went before its session: a late answer to its port
      // reaches the retired socket, is dropped and counted, and b never
      // sees it.
      const net::UdpAddr bPort = [&] {
        for (const auto& d : target.received()) {
          if (d.payload == "b1") return d.from;
        }
        return net::UdpAddr{};
      }();
      target.sendFrom(bPort, "late for b");
      EXPECT_TRUE(eventually([&] {
        return metricSample(relay.metrics(),
                            "ferngate_datagrams_dropped_total{reason=\"late_answer\"}") == 1;
      }));
      EXPECT_FALSE(b.recv(100ms));

      // Nothing lost either way: a goes on through the port it had, b gets
      // a session anew.
      ASSERT_TRUE(ask(a, "a after"));
      ASSERT_TRUE(ask(b, "b after"));
      std::map<std::string, std::set<uint16_t>> portsOf;
      for (const auto& d : target.received()) portsOf[d.payload.substr(0, 1)].insert(d.from.port());
      EXPECT_EQ(portsOf["a"].size(), 1u);
      EXPECT_EQ(portsOf["b"].size(), 2u);
    }
    EXPECT_TRUE(net::detachFastPath(folder));
  });
  if (why) GTEST_SKIP() << "no network namespace here: " << *why;
}

// Clients (C), the relay's host (R) and the target's (T), each a network
// namespace, C and T joined to R by veth pairs whose checksum offloads are
// off: every datagram carries a checksum computed in full, and each host
// verifies what it receives, so a checksum the program got wrong is a
// datagram dropped and counted (InCsumErrors). R has two addresses on the
// clients' side, and the relay listens on every address.
struct Hosts {
  const char* family;
  std::string relayAddrs[2], clientAddr, relayOut, targetAddr, prefix, nodad;
  std::string snmp;  // "Udp" or "Udp6"
};

void PrintTo(const Hosts& h, std::ostream* os) {
  *os << h.family;
}

class FastPathAcrossHostsTest : public ::testing::TestWithParam<Hosts> {
 protected:
  void SetUp() override {
    if (!net::fastPathBuilt()) GTEST_SKIP() << "built without the fast path (clang, libbpf-dev)";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: namespaces, CAP_BPF and CAP_NET_ADMIN";
    if (!sh("command -v ip") || !sh("command -v tc")) GTEST_SKIP() << "needs iproute2";
    const Hosts& h = GetParam();
    const std::string tag = "fgf" + std::to_string(::getpid());
    c = std::make_unique<Netns>(tag + "c");
    r = std::make_unique<Netns>(tag + "r");
    t = std::make_unique<Netns>(tag + "t");
    if (!c->ok() || !r->ok() || !t->ok())
      GTEST_SKIP() << "no network namespace to set up here (ip netns, CAP_NET_ADMIN)";
    ASSERT_TRUE(sh("ip link add r0 netns " + r->id() + " type veth peer name c0 netns " + c->id()));
    ASSERT_TRUE(sh("ip link add r1 netns " + r->id() + " type veth peer name t0 netns " + t->id()));
    for (const auto& [ns, dev] :
         {std::pair{c.get(), "c0"}, {r.get(), "r0"}, {r.get(), "r1"}, {t.get(), "t0"}}) {
      ASSERT_TRUE(ns->checksumsInSoftware(dev)) << dev;
    }
    const std::string p = "/" + h.prefix + " dev ";
    ASSERT_TRUE(c->exec("ip addr add " + h.clientAddr + p + "c0" + h.nodad +
                        " && ip link set c0 up && ip route add default via " + h.relayAddrs[0]));
    ASSERT_TRUE(r->exec("ip addr add " + h.relayAddrs[0] + p + "r0" + h.nodad + " && ip addr add " +
                        h.relayAddrs[1] + p + "r0" + h.nodad + " && ip link set r0 up && " +
                        "ip addr add " + h.relayOut + p + "r1" + h.nodad +
                        " && ip link set r1 up"));
    ASSERT_TRUE(t->exec("ip addr add " + h.targetAddr + p + "t0" + h.nodad +
                        " && ip link set t0 up && ip route add default via " + h.relayOut));
    // A veth sends nothing until the kernel has seen its carrier come up
    // (its queue discards meanwhile), which it does in its own time.
    for (const auto& [ns, dev] :
         {std::pair{c.get(), "c0"}, {r.get(), "r0"}, {r.get(), "r1"}, {t.get(), "t0"}}) {
      ASSERT_TRUE(eventually(
          [&] {
            return ns->exec(std::string("ip -o link show dev ") + dev + " | grep -q \"state UP\"");
          },
          10s))
          << dev;
    }
    t->run([&] { target = std::make_unique<EchoTarget>(h.targetAddr, /*record=*/true); });
  }

  void TearDown() override {
    relay.reset();  // killed by its pid, before its namespace goes
    target.reset();
  }

  static net::UdpAddr at(const std::string& host, uint16_t port) {
    return literal(host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                       : host + ":" + std::to_string(port));
  }

  std::unique_ptr<Netns> c, r, t;
  std::unique_ptr<EchoTarget> target;
  std::unique_ptr<RelayProcess> relay;
  PinsFolder pins;
};

TEST_P(FastPathAcrossHostsTest, ChecksumsHoldAndAnswersComeFromTheAddressSentTo) {
  const Hosts& h = GetParam();
  constexpr uint16_t kPort = 5600;
  r->run([&] {
    relay = std::make_unique<RelayProcess>(
        std::map<std::string, std::string>{{"FERNGATE_TARGET", target->addr().toString()},
                                           {"FERNGATE_PORT", ":" + std::to_string(kPort)},
                                           {"FERNGATE_METRICS", "127.0.0.1:7353"},
                                           {"FERNGATE_FASTPATH", "r0,r1"},
                                           {"FERNGATE_FASTPATH_PINS", pins.path}});
  });
  std::optional<std::string> said;
  for (auto line = relay->line(20s); line && !said; line = relay->line()) {
    if (message(*line).starts_with("fast path: ")) said = message(*line);
  }
  ASSERT_TRUE(said.has_value());
  ASSERT_TRUE(said->starts_with("fast path: established")) << *said;
  bool serving = false;
  r->run([&] { serving = eventually([&] { return relay->serving(kPort); }); });
  ASSERT_TRUE(serving);
  const std::string folder = net::fastPathFolder(pins.path, net::UdpAddr::anyHost(kPort));
  auto maps = net::FastPathMaps::open(folder);
  ASSERT_TRUE(maps) << maps.error().text();

  // Half the clients ask R's first address, half its second; each answer
  // comes back intact from the address asked.
  constexpr int kClients = 8, kRounds = 25;
  std::vector<std::unique_ptr<UdpPeer>> clients;
  c->run([&] {
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<UdpPeer>(h.clientAddr));
  });
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kClients; ++i) {
      const net::UdpAddr to = at(h.relayAddrs[i % 2], kPort);
      // Odd lengths too: a checksum's last byte is padded.
      const std::string ping = std::to_string(i) + " " + std::to_string(round) +
                               std::string(static_cast<size_t>(round * 37 % 200), 'p');
      clients[i]->sendTo(to, ping);
      const auto echo = clients[i]->recv();
      ASSERT_TRUE(echo) << ping.substr(0, 8);
      EXPECT_EQ(echo->payload, ping);
      EXPECT_EQ(echo->from, to);
    }
  }
  const auto carried = maps->totals();
  EXPECT_GE(carried.upDatagrams, static_cast<uint64_t>(kClients * (kRounds - 2)));
  EXPECT_GE(carried.downDatagrams, static_cast<uint64_t>(kClients * (kRounds - 2)));
  std::string text;
  r->run([&] { text = scrape(7353); });
  EXPECT_EQ(metricSample(text, "ferngate_kernel_datagrams_total{direction=\"client_to_target\"}"),
            static_cast<int64_t>(carried.upDatagrams))
      << text;

  // The target saw each client from one port of R's, whichever path each
  // datagram took, and no host counted a checksum it could not verify.
  std::map<uint16_t, std::set<uint16_t>> portsOf;
  for (const auto& d : target->received()) {
    EXPECT_EQ(d.from.withPort(0), at(h.relayOut, 0)) << d.from.toString();
    portsOf[static_cast<uint16_t>(std::stoi(d.payload))].insert(d.from.port());
  }
  ASSERT_EQ(portsOf.size(), static_cast<size_t>(kClients));
  for (const auto& [client, ports] : portsOf) EXPECT_EQ(ports.size(), 1u) << client;
  for (const Netns* ns : {c.get(), r.get(), t.get()}) {
    EXPECT_EQ(ns->snmp(h.snmp, "InCsumErrors"), 0) << ns->id();
  }

  ASSERT_EQ(::kill(relay->pid(), SIGTERM), 0);
  ASSERT_EQ(relay->killedBy(), SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(r->exec("tc filter show dev r0 ingress | grep -q fg_ingress"));
  EXPECT_FALSE(r->exec("tc filter show dev r1 ingress | grep -q fg_ingress"));
}

INSTANTIATE_TEST_SUITE_P(Families, FastPathAcrossHostsTest,
                         ::testing::Values(Hosts{"IPv4",
                                                 {"10.207.0.1", "10.207.0.5"},
                                                 "10.207.0.2",
                                                 "10.208.0.1",
                                                 "10.208.0.2",
                                                 "24",
                                                 "",
                                                 "Udp"},
                                           Hosts{"IPv6",
                                                 {"fd00:207::1", "fd00:207::5"},
                                                 "fd00:207::2",
                                                 "fd00:208::1",
                                                 "fd00:208::2",
                                                 "64",
                                                 " nodad",
                                                 "Udp6"}),
                         [](const auto& info) { return std::string(info.param.family); });

}  // namespace
}  // namespace ferngate::test
