// The kernel fast path, run as an operator runs it by hand: the relay, as
// root, attaches its program in network namespaces of the test's own (at
// loopback's ingress, and at the ingress of veths between three hosts),
// its pins in a BPF file system of the test's, and detaches it when it
// stops.
#include <linux/bpf.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fastpath_hosts.hpp"
#include "in_process_relay.hpp"
#include "net/fastpath.hpp"
#include "net/fd.hpp"
#include "net/udp_addr.hpp"
#include "support.hpp"

extern "C" {
#include "net/fastpath_maps.h"
}

namespace ferngate::test {
namespace {

// What a client sent and heard, each payload naming the client it is of.
bool askAndHearOwn(const UdpPeer& client, const net::UdpAddr& to, const std::string& ping) {
  client.sendTo(to, ping);
  auto echo = client.recv();
  EXPECT_TRUE(echo) << ping;
  if (!echo) return false;
  EXPECT_EQ(echo->payload, ping) << "an answer meant for another client";
  return echo->payload == ping;
}

// Asks until the kernel has carried one of the client's datagrams, "TAG 1",
// "TAG 2" and so on, 20 at most: how many it asked, 0 if none was carried.
// The first goes through the sockets, and so does the second, which holds
// the entry until the relay has sent it up; on a loaded machine the next
// can still find that release not yet written.
int warmUntilCarried(const UdpPeer& client, const net::UdpAddr& to, const net::FastPathMaps& maps,
                     const std::string& tag) {
  const uint64_t before = maps.totals().upDatagrams;
  for (int i = 1; i <= 20; ++i) {
    if (!askAndHearOwn(client, to, tag + " " + std::to_string(i))) return 0;
    if (maps.totals().upDatagrams > before) return i;
  }
  return 0;
}

// Where the fast path can run here (the build has it, and the test may
// attach it), a folder for its pins, and a network namespace of the test's
// own for each test.
template <class Base>
class KernelCarries : public Base {
 protected:
  void SetUp() override {
    if (!net::fastPathBuilt()) GTEST_SKIP() << "built without the fast path (clang, libbpf-dev)";
    if (::geteuid() != 0) GTEST_SKIP() << "attaching needs CAP_BPF and CAP_NET_ADMIN";
  }
  // Runs `body` in a network namespace of its own, or skips.
  void inOwnNamespace(const std::function<void()>& body) {
    if (auto why = inNewNamespace(body)) GTEST_SKIP() << "no network namespace here: " << *why;
  }
  PinsFolder pins;
};

class FastPathTest : public KernelCarries<::testing::Test> {};

TEST_F(FastPathTest, EstablishedSessionsAreCarriedInTheKernelInOrderAndCountedAsTheRelaysOwn) {
  inOwnNamespace([&] {
    auto target = std::make_unique<EchoTarget>("127.0.0.1", true);
    const uint16_t port = freePort(), metricsPort = freePort();
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(port));
    RelayProcess relay({{"FERNGATE_TARGET", target->addr().toString()},
                        {"FERNGATE_PORT", ":" + std::to_string(port)},
                        {"FERNGATE_METRICS", "127.0.0.1:" + std::to_string(metricsPort)},
                        {"FERNGATE_FASTPATH", "lo"},
                        {"FERNGATE_FASTPATH_PINS", pins.path}});
    ASSERT_TRUE(eventually([&] { return relay.serving(port); }));
    std::optional<std::string> said;
    for (auto line = relay.line(); line && !said; line = relay.line()) {
      if (message(*line).starts_with("fast path: ")) said = message(*line);
    }
    ASSERT_TRUE(said.has_value());
    const std::string folder = net::fastPathFolder(pins.path, net::UdpAddr::anyHost(port));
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
    EXPECT_GE(carried.upDatagrams, static_cast<uint64_t>(kClients * (kRounds - 3)));
    EXPECT_GE(carried.downDatagrams, static_cast<uint64_t>(kClients * (kRounds - 3)));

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
}

// The sweep reads the kernel's times: a client whose datagrams only the
// kernel carries keeps its session, and its port, while one idle beside it
// is swept; a time newer than the sweep's own clock is no age at all.
TEST_F(FastPathTest, TheSweepSparesAClientTheKernelCarriesAndTakesAnIdleOne) {
  inOwnNamespace([&] {
    EchoTarget target("127.0.0.1", true);
    const net::UdpAddr listen = literal("127.0.0.1:" + std::to_string(freePort()));
    const std::string folder = net::fastPathFolder(pins.path, listen);
    auto attached =
        net::attachFastPath(pins.path, folder, {"lo"}, listen, target.addr(), std::nullopt);
    // A kernel or a sandbox that refuses the program: nothing to carry.
    if (!attached) GTEST_SKIP() << attached.error().text();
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
      // b through the sockets; a until the kernel carries it.
      for (const char* round : {"1", "2"}) ASSERT_TRUE(ask(b, std::string("b") + round));
      ASSERT_GT(warmUntilCarried(a, listen, *kernel, "a"), 0);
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
}

// The relay by hand, as root, with its fast path on loopback, and its fast
// path's line: none where it does not carry (the kernel refused the
// program, say), the line then saying why.
struct Carrying {
  std::unique_ptr<RelayProcess> relay;
  std::string refused;
};
Carrying carryingRelay(const std::string& pins, const net::UdpAddr& target, const std::string& port,
                       uint16_t metricsPort, std::map<std::string, std::string> extra = {},
                       RelayProcess::Limits limits = {}) {
  std::map<std::string, std::string> env{
      {"FERNGATE_TARGET", target.toString()},
      {"FERNGATE_PORT", port},
      {"FERNGATE_METRICS", "127.0.0.1:" + std::to_string(metricsPort)},
      {"FERNGATE_FASTPATH", "lo"},
      {"FERNGATE_FASTPATH_PINS", pins}};
  env.merge(extra);
  auto relay = std::make_unique<RelayProcess>(env, limits);
  for (auto line = relay->line(); line; line = relay->line()) {
    if (message(*line).starts_with("fast path: established")) return {std::move(relay), {}};
    if (message(*line).starts_with("fast path: ")) return {nullptr, message(*line)};
  }
  return {nullptr, "no fast path line"};
}

// A relay killed by SIGKILL, no service manager about: its program stays on
// the hook with every entry, but its lease runs out, so that the kernel
// carries nothing for it 2 s on, and a socket that binds one of its old
// session ports gets its own traffic. The next relay, started by hand,
// takes on nothing of it: with a port range of 40, its sessions reuse the
// old ports while the old clients go on sending, and every client hears
// only its own answers.
TEST_F(FastPathTest, AKilledRelaysEntriesLapseAndTheNextRelayGivesNoClientAnothersAnswer) {
  inOwnNamespace([&] {
    ASSERT_TRUE(sh("sysctl -q -w net.ipv4.ip_local_port_range='40000 40039'"));
    // One shard, so that the room of the 40 ports is all of one table.
    const RelayProcess::Limits oneCpu{.cpus = {allowedCpus().front()}};
    EchoTarget target("127.0.0.1", true);
    const uint16_t port = freePort();
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(port));
    auto [first, refused] =
        carryingRelay(pins.path, target.addr(), to.toString(), freePort(), {}, oneCpu);
    if (!first) GTEST_SKIP() << refused;
    ASSERT_TRUE(eventually([&] { return first->serving(port); }));
    // 24 sessions of the 30 the relay makes room for in 40 ports.
    constexpr int kOld = 12, kNew = 12;
    // The clients' ports are out of the sessions' range.
    auto clients = [](int n) {
      std::vector<UdpPeer> peers;
      for (int i = 0; i < n; ++i) peers.emplace_back("127.0.0.1", freePort());
      return peers;
    };
    std::vector<UdpPeer> old = clients(kOld);
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < kOld; ++c) {
        ASSERT_TRUE(
            askAndHearOwn(old[c], to, "old " + std::to_string(c) + " " + std::to_string(r)));
      }
    }
    const net::UdpAddr oldPort = [&] {
      for (const auto& d : target.received()) {
        if (d.payload == "old 0 0") return d.from;
      }
      return net::UdpAddr{};
    }();
    ASSERT_NE(oldPort.port(), 0);
    ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
    ASSERT_EQ(first->killedBy(), SIGKILL);

    // A socket of another program on the old session port: once the lease
    // is out, what the target sends there is its own.
    {
      UdpPeer other("127.0.0.1", oldPort.port());
      ASSERT_EQ(other.port(), oldPort.port());
      bool own = false;
      const auto deadline = std::chrono::steady_clock::now() + 6s;
      for (int i = 0; !own && std::chrono::steady_clock::now() < deadline; ++i) {
        target.sendFrom(oldPort, "for the port's owner " + std::to_string(i));
        own = other.recv(100ms).has_value();
      }
      ASSERT_TRUE(own) << "the kernel still carries for a relay that died";
      while (old[0].recv(50ms)) {
      }
      for (int i = 0; i < 5; ++i) {
        target.sendFrom(oldPort, "after " + std::to_string(i));
        auto got = other.recv();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->payload, "after " + std::to_string(i));
      }
      EXPECT_FALSE(old[0].recv(100ms)) << "an old client heard the port's new owner";
    }

    // The next relay by hand, the old clients still sending beside new ones.
    auto second =
        carryingRelay(pins.path, target.addr(), to.toString(), freePort(), {}, oneCpu).relay;
    ASSERT_TRUE(second);
    ASSERT_TRUE(eventually([&] { return second->serving(port); }));
    std::vector<UdpPeer> fresh = clients(kNew);
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c < kOld; ++c) {
        ASSERT_TRUE(
            askAndHearOwn(old[c], to, "old " + std::to_string(c) + " again " + std::to_string(r)));
        ASSERT_TRUE(
            askAndHearOwn(fresh[c], to, "new " + std::to_string(c) + " " + std::to_string(r)));
      }
    }
    ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
    ASSERT_EQ(second->killedBy(), SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(net::fastPathFolder(pins.path, to)));
    EXPECT_FALSE(sh("tc filter show dev lo ingress | grep -q fg_ingress"));
  });
}

// What the program leaves to the sockets while it carries the client's
// other datagrams (IPv4 options, fragments, IPv6 extension headers) holds
// the client's entry until it has gone up: interleaved with plain ones, in
// bursts, every datagram reaches the target in the order sent.
struct Unusual {
  const char* name;
  const char* host;  // the relay's and the client's
  // Makes the client's next datagram unusual (on) or plain (off); the
  // payload length it takes for that.
  std::function<void(int fd, bool on)> set;
  size_t length;
};

void PrintTo(const Unusual& u, std::ostream* os) {
  *os << u.name;
}

class FastPathOrderTest : public KernelCarries<::testing::TestWithParam<Unusual>> {};

TEST_P(FastPathOrderTest, WhatTheKernelLeavesToTheSocketsIsNotOvertaken) {
  const Unusual& u = GetParam();
  inOwnNamespace([&] {
    // Fragments of anything over 1,300 bytes, below the relay's 2,048.
    ASSERT_TRUE(sh("ip link set dev lo mtu 1300"));
    EchoTarget target(u.host, true);
    const uint16_t port = freePort(), metricsPort = freePort();
    const net::UdpAddr to = literal(std::string(u.host).find(':') != std::string::npos
                                        ? "[" + std::string(u.host) + "]:" + std::to_string(port)
                                        : std::string(u.host) + ":" + std::to_string(port));
    auto [relay, refused] = carryingRelay(pins.path, target.addr(), to.toString(), metricsPort);
    if (!relay) GTEST_SKIP() << refused;
    ASSERT_TRUE(eventually([&] { return relay->serving(port); }));
    auto maps = net::FastPathMaps::open(net::fastPathFolder(pins.path, to));
    ASSERT_TRUE(maps) << maps.error().text();
    UdpPeer client(u.host);
    for (const char* warm : {"warm 1", "warm 2"}) ASSERT_TRUE(askAndHearOwn(client, to, warm));

    constexpr int kBursts = 20, kBurst = 10;
    int unusual = 0;
    for (int b = 0; b < kBursts; ++b) {
      for (int i = 0; i < kBurst; ++i) {
        const int seq = b * kBurst + i;
        const bool odd = i % 3 == 1;
        unusual += odd;
        u.set(client.fd(), odd);
        std::string ping = "seq " + std::to_string(seq) + " ";
        ping.resize(odd ? u.length : 40, '.');
        client.sendTo(to, ping);
      }
      u.set(client.fd(), false);
      for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(client.recv()) << "burst " << b;
    }
    std::vector<int> order;
    for (const auto& d : target.received()) {
      if (d.payload.starts_with("seq ")) order.push_back(std::stoi(d.payload.substr(4)));
    }
    ASSERT_EQ(order.size(), static_cast<size_t>(kBursts * kBurst));
    int overtaken = 0;
    for (size_t i = 1; i < order.size(); ++i) overtaken += order[i] < order[i - 1];
    EXPECT_EQ(overtaken, 0);
    const auto totals = maps->totals();
    EXPECT_GE(totals.passedUnusual, static_cast<uint64_t>(unusual));
    EXPECT_GT(totals.upDatagrams, 0u) << "nothing carried: the test shows nothing";
    EXPECT_EQ(metricSample(scrape(metricsPort),
                           "ferngate_datagrams_total{direction=\"client_to_target\"}"),
              2 + kBursts * kBurst);
  });
}

void setIpOptions(int fd, bool on) {
  // Two no-operations and an end of list: the header grows by a word.
  const unsigned char options[4] = {1, 1, 0, 0};
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_OPTIONS, on ? options : nullptr, on ? 4 : 0), 0);
}

void setDestinationOptions(int fd, bool on) {
  // A destination options header holding a PadN option: eight bytes.
  const unsigned char header[8] = {0, 0, 1, 4, 0, 0, 0, 0};
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_DSTOPTS, on ? header : nullptr, on ? 8 : 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FastPathOrderTest,
    ::testing::Values(Unusual{"IPv4Options", "127.0.0.1", setIpOptions, 100},
                      Unusual{"IPv4Fragments", "127.0.0.1", [](int, bool) {}, 1600},
                      Unusual{"IPv6DestinationOptions", "::1", setDestinationOptions, 100},
                      Unusual{"IPv6Fragments", "::1", [](int, bool) {}, 1600}),
    [](const auto& info) { return std::string(info.param.name); });

// The same the other way: a target's answer the kernel leaves to the
// session's socket (longer than 2,048 bytes) holds the session's answers
// until the relay has sent it to the client, so the short ones behind it
// reach the client after it.
TEST_F(FastPathTest, AnAnswerThatTakesTheSocketsIsNotOvertaken) {
  inOwnNamespace([&] {
    EchoTarget target("127.0.0.1", true);
    const uint16_t port = freePort();
    const net::UdpAddr to = literal(":" + std::to_string(port));
    const net::UdpAddr sendTo = literal("127.0.0.1:" + std::to_string(port));
    auto [relay, refused] = carryingRelay(pins.path, target.addr(), to.toString(), freePort());
    if (!relay) GTEST_SKIP() << refused;
    ASSERT_TRUE(eventually([&] { return relay->serving(port); }));
    auto maps = net::FastPathMaps::open(net::fastPathFolder(pins.path, to));
    ASSERT_TRUE(maps) << maps.error().text();
    UdpPeer client;
    for (const char* warm : {"warm 1", "warm 2", "warm 3"}) {
      ASSERT_TRUE(askAndHearOwn(client, sendTo, warm));
    }
    const net::UdpAddr session = target.received().front().from;
    const uint64_t carriedBefore = maps->totals().downDatagrams;
    constexpr int kBursts = 10, kBehind = 5;
    for (int b = 0; b < kBursts; ++b) {
      target.sendFrom(session, std::string(3000, static_cast<char>('a' + b)));
      for (int i = 0; i < kBehind; ++i) {
        target.sendFrom(session, std::to_string(b) + " behind " + std::to_string(i));
      }
      auto first = client.recv();
      ASSERT_TRUE(first) << "burst " << b;
      EXPECT_EQ(first->payload, std::string(2048, static_cast<char>('a' + b)))
          << "overtaken by " << first->payload.substr(0, 12);
      for (int i = 0; i < kBehind; ++i) {
        auto next = client.recv();
        ASSERT_TRUE(next) << "burst " << b << ", " << i;
        EXPECT_EQ(next->payload, std::to_string(b) + " behind " + std::to_string(i));
      }
    }
    // Once the relay has sent them on, the kernel carries the answers again.
    for (const char* after : {"after 1", "after 2", "after 3"}) {
      ASSERT_TRUE(askAndHearOwn(client, sendTo, after));
    }
    const auto totals = maps->totals();
    EXPECT_GE(totals.passedAnswers, uint64_t{kBursts});
    EXPECT_GE(totals.downDatagrams, carriedBefore + 2) << "not carried again";
  });
}

// A client's datagram whose UDP length the packet cannot hold is dropped by
// the stack, and so never carried nor counted as relayed; one whose UDP
// length is short of the IP payload is relayed cut to it, through the
// sockets, as the stack reads it.
TEST_F(FastPathTest, LengthsThePacketCannotHoldAreLeftToTheStack) {
  inOwnNamespace([&] {
    EchoTarget target("127.0.0.1", true);
    const uint16_t port = freePort(), metricsPort = freePort();
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(port));
    auto [relay, refused] = carryingRelay(pins.path, target.addr(), to.toString(), metricsPort);
    if (!relay) GTEST_SKIP() << refused;
    ASSERT_TRUE(eventually([&] { return relay->serving(port); }));
    auto maps = net::FastPathMaps::open(net::fastPathFolder(pins.path, to));
    ASSERT_TRUE(maps) << maps.error().text();
    UdpPeer client;
    const int warm = warmUntilCarried(client, to, *maps, "warm");
    ASSERT_GT(warm, 0);
    // Sent raw from the client's own address and port: the kernel adds the
    // IP header, the UDP header (no checksum) is the test's.
    net::UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP));
    ASSERT_TRUE(raw) << std::strerror(errno);
    auto sendRaw = [&](const std::string& payload, int lengthOff) {
      std::string packet(8, '\0');
      const uint16_t sport = htons(client.port()), dport = htons(port);
      const uint16_t length = htons(static_cast<uint16_t>(8 + payload.size() + lengthOff));
      std::memcpy(packet.data(), &sport, 2);
      std::memcpy(packet.data() + 2, &dport, 2);
      std::memcpy(packet.data() + 4, &length, 2);
      packet += payload;
      ASSERT_EQ(
          ::sendto(raw.get(), packet.data(), packet.size(), 0, to.sockaddrPtr(), to.sockaddrLen()),
          static_cast<ssize_t>(packet.size()));
    };
    sendRaw("past the end", 100);
    sendRaw("short of its payload", -4);
    ASSERT_TRUE(client.recv());  // the short one, cut
    ASSERT_TRUE(askAndHearOwn(client, to, "after"));
    std::vector<std::string> arrived, sent;
    for (const auto& d : target.received()) arrived.push_back(d.payload);
    for (int i = 1; i <= warm; ++i) sent.push_back("warm " + std::to_string(i));
    sent.insert(sent.end(), {"short of its pay", "after"});
    EXPECT_EQ(arrived, sent);
    EXPECT_EQ(maps->totals().passedMalformed, 1u);
    EXPECT_EQ(metricSample(scrape(metricsPort),
                           "ferngate_datagrams_total{direction=\"client_to_target\"}"),
              warm + 2);
  });
}

// The kernel's maps full (filled here behind the relay's back): a new
// client is served by the sockets, with a line and a count.
TEST_F(FastPathTest, ASessionTheMapsHaveNoRoomForTakesTheSocketsWithALine) {
  inOwnNamespace([&] {
    EchoTarget target("127.0.0.1");
    const uint16_t port = freePort(), metricsPort = freePort();
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(port));
    auto [relay, refused] = carryingRelay(pins.path, target.addr(), to.toString(), metricsPort);
    if (!relay) GTEST_SKIP() << refused;
    ASSERT_TRUE(eventually([&] { return relay->serving(port); }));
    const std::string reverse = net::fastPathFolder(pins.path, to) + "/fg_reverse";
    union bpf_attr get {};
    get.pathname = reinterpret_cast<uint64_t>(reverse.c_str());
    net::UniqueFd map(static_cast<int>(::syscall(SYS_bpf, BPF_OBJ_GET, &get, sizeof get)));
    ASSERT_TRUE(map) << std::strerror(errno);
    // Sessions of nobody's, on addresses no client has, until the kernel
    // takes no more (a hash map may hold a few beyond its size).
    bool full = false;
    for (uint32_t i = 0; !full && i < 2 * FG_MAX_SESSIONS; ++i) {
      fg_addr key{};
      key.family = 6;
      key.ip[0] = 0xfd;
      std::memcpy(key.ip + 12, &i, sizeof i);
      fg_reverse value{};
      union bpf_attr put {};
      put.map_fd = static_cast<uint32_t>(map.get());
      put.key = reinterpret_cast<uint64_t>(&key);
      put.value = reinterpret_cast<uint64_t>(&value);
      if (::syscall(SYS_bpf, BPF_MAP_UPDATE_ELEM, &put, sizeof put) == 0) continue;
      ASSERT_EQ(errno, E2BIG) << i << ": " << std::strerror(errno);
      full = true;
    }
    ASSERT_TRUE(full);
    UdpPeer client;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(askAndHearOwn(client, to, "full " + std::to_string(i)));
    bool said = false;
    for (auto line = relay->line(); line && !said; line = relay->line()) {
      said = message(*line) ==
             "fast path: the kernel's maps hold no more sessions: new ones take the sockets";
    }
    EXPECT_TRUE(said);
    const std::string text = scrape(metricsPort);
    EXPECT_EQ(metricSample(text, "ferngate_kernel_maps_full_total"), 1) << text;
    EXPECT_EQ(metricSample(text, "ferngate_kernel_datagrams_total{direction=\"client_to_target\"}"),
              0);
  });
}

// A drain waits for both paths: a client whose every datagram the kernel
// carries keeps the relay from ending, and once it stops the drain ends
// after its idle time.
TEST_F(FastPathTest, ADrainEndsOnlyWhenNeitherPathRelayedForItsIdleTime) {
  inOwnNamespace([&] {
    EchoTarget target("127.0.0.1");
    const uint16_t port = freePort();
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(port));
    auto [relay, refused] =
        carryingRelay(pins.path, target.addr(), to.toString(), freePort(),
                      {{"FERNGATE_DRAIN_IDLE", "1"}, {"FERNGATE_DRAIN_DEADLINE", "60"}});
    if (!relay) GTEST_SKIP() << refused;
    ASSERT_TRUE(eventually([&] { return relay->serving(port); }));
    auto maps = net::FastPathMaps::open(net::fastPathFolder(pins.path, to));
    ASSERT_TRUE(maps) << maps.error().text();
    UdpPeer client;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(askAndHearOwn(client, to, "before " + std::to_string(i)));
    const uint64_t carriedBefore = maps->totals().upDatagrams;
    ASSERT_EQ(::kill(relay->pid(), SIGUSR1), 0);
    // Three times the drain's idle time, a datagram every 100 ms.
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(askAndHearOwn(client, to, "during " + std::to_string(i)));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(maps->totals().upDatagrams, carriedBefore + 25)
        << "not carried: the test shows nothing";
    EXPECT_FALSE(relay->wait(0ms)) << "the drain ended while the kernel carried";
    EXPECT_EQ(relay->wait(10s), 0);
  });
}

// The fast path across the listening modes it serves, each keeping what
// the sockets keep: answers from the address sent to, the 2,048-byte cut,
// order behind a datagram that took the sockets, counts exact to the
// datagram, and a restart under a service manager's store that keeps every
// client's upstream port and has the kernel carry again.
struct Listening {
  const char* name;
  const char* listen;  // FERNGATE_PORT's host
  const char* host;    // the clients' and the target's
};

void PrintTo(const Listening& l, std::ostream* os) {
  *os << l.name;
}

class FastPathModesTest : public KernelCarries<::testing::TestWithParam<Listening>> {};

TEST_P(FastPathModesTest, CarriedSessionsKeepTheSocketsPromisesAndARestart) {
  const Listening& l = GetParam();
  inOwnNamespace([&] {
    EchoTarget target(l.host, true);
    ServiceStore store;
    const uint16_t port = freePort(), metricsPort = freePort();
    const bool six = std::string(l.host).find(':') != std::string::npos;
    const net::UdpAddr to = literal((six ? "[" + std::string(l.host) + "]" : std::string(l.host)) +
                                    ":" + std::to_string(port));
    const std::string listen = std::string(l.listen) + ":" + std::to_string(port);
    const std::map<std::string, std::string> kept{{"NOTIFY_SOCKET", store.path()}};
    auto [first, refused] = carryingRelay(pins.path, target.addr(), listen, metricsPort, kept);
    if (!first) GTEST_SKIP() << refused;
    ASSERT_TRUE(store.awaitReady()) << "no READY=1";
    const std::string folder = net::fastPathFolder(pins.path, literal(listen));

    constexpr int kClients = 8, kRounds = 6;
    std::vector<UdpPeer> clients;
    for (int c = 0; c < kClients; ++c) clients.emplace_back(l.host);
    uint64_t sent = 0;
    auto rounds = [&](const std::string& tag) {
      for (int r = 0; r < kRounds; ++r) {
        for (int c = 0; c < kClients; ++c) {
          const std::string ping = std::to_string(c) + " " + tag + " " + std::to_string(r);
          clients[c].sendTo(to, ping);
          ++sent;
          auto echo = clients[c].recv();
          ASSERT_TRUE(echo) << ping;
          EXPECT_EQ(echo->payload, ping);
          EXPECT_EQ(echo->from, to) << "an answer from another address than the one asked";
        }
      }
    };
    rounds("before");
    {
      auto maps = net::FastPathMaps::open(folder);
      ASSERT_TRUE(maps) << maps.error().text();
      EXPECT_GE(maps->totals().upDatagrams, uint64_t{kClients * (kRounds - 3)});
    }
    // Cut to 2,048 through the sockets; the short ones behind it after it.
    const std::string longOne(3000, 'l');
    clients[0].sendTo(to, longOne);
    for (int i = 0; i < 3; ++i) clients[0].sendTo(to, "0 behind " + std::to_string(i));
    sent += 4;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(clients[0].recv()) << i;
    std::vector<std::string> arrived;
    for (const auto& d : target.received()) {
      if (d.payload.starts_with("l") || d.payload.starts_with("0 behind")) {
        arrived.push_back(d.payload.size() == 2048 ? "cut" : d.payload);
      }
    }
    EXPECT_EQ(arrived, (std::vector<std::string>{"cut", "0 behind 0", "0 behind 1", "0 behind 2"}));
    EXPECT_EQ(metricSample(scrape(metricsPort),
                           "ferngate_datagrams_total{direction=\"client_to_target\"}"),
              static_cast<int64_t>(sent));

    std::map<int, std::set<uint16_t>> portsOf;
    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
    ASSERT_EQ(first->killedBy(), SIGTERM);
    store.drain();
    RelayProcess second({{"FERNGATE_TARGET", target.addr().toString()},
                         {"FERNGATE_PORT", listen},
                         {"FERNGATE_FASTPATH", "lo"},
                         {"FERNGATE_FASTPATH_PINS", pins.path},
                         {"NOTIFY_SOCKET", store.path()}},
                        RelayLimits{.stored = store.handOver()});
    ASSERT_TRUE(store.awaitReady()) << "no READY=1 after the restart";
    rounds("after");
    auto maps = net::FastPathMaps::open(folder);
    ASSERT_TRUE(maps) << maps.error().text();
    EXPECT_GE(maps->totals().upDatagrams, uint64_t{kClients * (kRounds - 3)})
        << "the kernel carries nothing since the restart";
    for (const auto& d : target.received()) {
      if (d.payload.find(" before ") != std::string::npos ||
          d.payload.find(" after ") != std::string::npos) {
        portsOf[std::stoi(d.payload)].insert(d.from.port());
      }
    }
    ASSERT_EQ(portsOf.size(), size_t{kClients});
    for (const auto& [c, ports] : portsOf)
      EXPECT_EQ(ports.size(), 1u) << "client " << c << " moved";
  });
}

INSTANTIATE_TEST_SUITE_P(Listeners, FastPathModesTest,
                         ::testing::Values(Listening{"BoundIPv4", "127.0.0.1", "127.0.0.1"},
                                           Listening{"WildcardIPv4", "", "127.0.0.1"},
                                           Listening{"BoundIPv6", "[::1]", "::1"},
                                           Listening{"WildcardIPv6", "", "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

class FastPathAcrossHostsTest : public ThreeHosts {};

TEST_P(FastPathAcrossHostsTest, ChecksumsHoldAndAnswersComeFromTheAddressSentTo) {
  const Hosts& h = GetParam();
  constexpr uint16_t kPort = 5600;
  if (auto refused = startCarryingRelay(kPort, 7353)) GTEST_SKIP() << *refused;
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
  EXPECT_GE(carried.upDatagrams, static_cast<uint64_t>(kClients * (kRounds - 3)));
  EXPECT_GE(carried.downDatagrams, static_cast<uint64_t>(kClients * (kRounds - 3)));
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

INSTANTIATE_TEST_SUITE_P(Families, FastPathAcrossHostsTest, threeHostsFamilies(), familyName);

}  // namespace
}  // namespace ferngate::test
