// Several relay hosts behind one service address, balanced by a Linux
// router, in network namespaces of the test's own: clients (C), a router
// (R), three relay hosts (H1-H3) with the address on their loopback and the
// relay on the wildcard, and the target (T), all joined to R by veth pairs.
// The router spreads the clients as the shipped recipes do
// (contrib/many-hosts/health-check.sh): a resilient next-hop group kept to
// the hosts whose /health answers 200, or nftables DNAT with connection
// tracking. What is asserted is the relays' share: a host's clients served
// by the others once it is gone, every other client keeping its relay and
// its upstream port, a survivor without room dropping and counting only
// the newcomers, and a draining relay saying so while it serves on. Needs
// root, iproute2 and nftables (conntrack for the DNAT case); skipped
// without them.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support.hpp"

#ifndef FERNGATE_SOURCE_DIR
#error "FERNGATE_SOURCE_DIR must name the source tree"
#endif

namespace ferngate::test {
namespace {

constexpr int kHosts = 3;
constexpr int kClients = 60;
const std::string kVip = "10.213.0.1";
constexpr uint16_t kPort = 5353;

std::string hostAddr(int h) {
  return "10.211." + std::to_string(h + 1) + ".2";
}

class ManyHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: namespaces, routes, nft";
    if (!sh("command -v ip") || !sh("command -v nft")) GTEST_SKIP() << "needs iproute2, nftables";
    const std::string tag = "fgm" + std::to_string(::getpid());
    c = std::make_unique<Netns>(tag + "c");
    r = std::make_unique<Netns>(tag + "r");
    t = std::make_unique<Netns>(tag + "t");
    for (int h = 0; h < kHosts; ++h)
      hosts.push_back(std::make_unique<Netns>(tag + "h" + std::to_string(h)));
    for (const auto* n : {c.get(), r.get(), t.get()}) {
      if (!n->ok()) GTEST_SKIP() << "no network namespace to set up here (ip netns, CAP_NET_ADMIN)";
    }
    ASSERT_TRUE(
        r->exec("ip link set lo up && sysctl -qw net.ipv4.ip_forward=1 "
                "net.ipv4.fib_multipath_hash_policy=1 net.ipv4.conf.all.rp_filter=0 "
                "net.ipv4.conf.default.rp_filter=0"));
    link(*c, "c0", "rc", "10.210.0");
    link(*t, "t0", "rt", "10.212.0");
    for (int h = 0; h < kHosts; ++h) {
      link(*hosts[h], "h0", "rh" + std::to_string(h + 1), "10.211." + std::to_string(h + 1));
      ASSERT_TRUE(hosts[h]->exec("ip addr add " + kVip + "/32 dev lo"));
    }
    t->run([&] { target = std::make_unique<EchoTarget>("10.212.0.2", /*record=*/true); });
    c->run([&] {
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<UdpPeer>(UdpPeer::connected(vip())));
      }
    });
    relays.resize(kHosts);
  }

  void TearDown() override {
    checker.reset();
    relays.clear();  // each killed by its pid, before its namespace goes
    target.reset();
  }

  // A veth from namespace `n` (NAME, PREFIX.2/24, default route via R) to
  // R (PEER, PREFIX.1/24).
  void link(const Netns& n, const std::string& name, const std::string& peer,
            const std::string& prefix) {
    ASSERT_TRUE(sh("ip link add " + peer + " netns " + r->id() + " type veth peer name " + name +
                   " netns " + n.id()));
    ASSERT_TRUE(
        r->exec("ip addr add " + prefix + ".1/24 dev " + peer + " && ip link set " + peer + " up"));
    ASSERT_TRUE(n.exec("ip link set lo up && ip addr add " + prefix + ".2/24 dev " + name +
                       " && ip link set " + name + " up && ip route add default via " + prefix +
                       ".1"));
  }

  static net::UdpAddr vip() { return literal(kVip + ":" + std::to_string(kPort)); }

  // Host h's relay, on one CPU (one shard, so a small room is the shard's),
  // serving /health on every address of its host (which it says first).
  void startRelay(int h, std::map<std::string, std::string> extra = {}) {
    extra["FERNGATE_TARGET"] = target->addr().toString();
    extra["FERNGATE_PORT"] = ":" + std::to_string(kPort);
    extra["FERNGATE_METRICS"] = ":7353";
    hosts[h]->run([&] {
      relays[h] =
          std::make_unique<RelayProcess>(extra, RelayLimits{.cpus = {allowedCpus().front()}});
    });
    std::optional<std::string> line;
    for (int n = 0; n < 2 && (line = relays[h]->line(20s)); ++n) {
      if (message(*line) == "ferngate initialized") break;
    }
    ASSERT_TRUE(line && message(*line) == "ferngate initialized") << line.value_or("(none)");
    ASSERT_TRUE(eventually([&] { return health(h).starts_with("HTTP/1.1 200"); }, 20s))
        << "host " << h << " never healthy: " << health(h);
  }

  std::string health(int h) {
    std::string got;
    hosts[h]->run([&] { got = httpRequest(7353, "GET /health HTTP/1.0\r\nHost: x\r\n\r\n", 2s); });
    return got;
  }
  std::string counts(int h) {
    std::string got;
    hosts[h]->run([&] { got = scrape(7353); });
    return got;
  }

  // The recipe's health check on the router, in `mode`, checking every 50 ms.
  void startChecker(const std::vector<std::string>& modeArgs) {
    std::vector<std::string> argv = {
        "env", "INTERVAL=0.05",
        std::string(FERNGATE_SOURCE_DIR) + "/contrib/many-hosts/health-check.sh"};
    argv.insert(argv.end(), modeArgs.begin(), modeArgs.end());
    for (int h = 0; h < kHosts; ++h) {
      argv.push_back(std::to_string(h + 1) + ":" + hostAddr(h) + ":rh" + std::to_string(h + 1));
    }
    r->run([&] { checker = std::make_unique<Child>(argv); });
  }

  // Every client sends one ping ("CLIENT SEQ"); which of them got theirs
  // back within `wait`.
  std::vector<bool> pingAll(std::chrono::milliseconds wait = 300ms) {
    ++seq;
    for (int i = 0; i < kClients; ++i)
      clients[i]->send(std::to_string(i) + " " + std::to_string(seq));
    std::vector<bool> answered(kClients, false);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (int i = 0; i < kClients; ++i) {
      while (!answered[i]) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto got = clients[i]->recv(std::max(left, 0ms));
        if (!got) break;
        answered[i] = got->payload == std::to_string(i) + " " + std::to_string(seq);
      }
    }
    return answered;
  }
  static int missing(const std::vector<bool>& answered, const std::set<int>& among) {
    int n = 0;
    for (int i : among) n += !answered[i];
    return n;
  }
  // Pings until every client is answered in one round, or `within` passes.
  bool allAnswered(std::chrono::milliseconds within) {
    return eventually([&] { return missing(pingAll(), all()) == 0; }, within);
  }
  static std::set<int> all() {
    std::set<int> s;
    for (int i = 0; i < kClients; ++i) s.insert(i);
    return s;
  }

  // Where each client's latest datagram reached the target from: its relay
  // host and upstream port.
  std::map<int, std::string> upstreams() {
    std::map<int, std::string> latest;
    for (const auto& d : target->received()) latest[std::stoi(d.payload)] = d.from.toString();
    return latest;
  }
  static int hostOf(const std::string& upstream) {
    for (int h = 0; h < kHosts; ++h) {
      if (upstream.starts_with(hostAddr(h) + ":")) return h;
    }
    return -1;
  }
  std::set<int> clientsOf(const std::map<int, std::string>& up, int h) {
    std::set<int> s;
    for (const auto& [i, from] : up) {
      if (hostOf(from) == h) s.insert(i);
    }
    return s;
  }

  // From `before` to `after`, no client but those `moved` changed its relay
  // or upstream port, and those left host `from` (where one is named).
  static void expectOnlyMoved(const std::map<int, std::string>& before,
                              const std::map<int, std::string>& after, const std::set<int>& moved,
                              int from = -1) {
    for (int i = 0; i < kClients; ++i) {
      if (!moved.contains(i)) {
        EXPECT_EQ(after.at(i), before.at(i)) << "client " << i << " moved";
      } else if (from >= 0) {
        EXPECT_NE(hostOf(after.at(i)), from) << "client " << i;
      }
    }
  }

  std::unique_ptr<Netns> c, r, t;
  std::vector<std::unique_ptr<Netns>> hosts;
  std::unique_ptr<EchoTarget> target;
  std::vector<std::unique_ptr<RelayProcess>> relays;
  std::vector<std::unique_ptr<UdpPeer>> clients;
  std::unique_ptr<Child> checker;
  int seq = 0;
};

// A host's link goes down: the kernel drops its next hop, and each of its
// clients is answered by another host, while every other client keeps its
// relay and its upstream port.
TEST_F(ManyHostsTest, AFailedHostsClientsAreServedByTheOthersAndNobodyElseMoves) {
  for (int h = 0; h < kHosts; ++h) startRelay(h);
  startChecker({"nexthop", "100", kVip});
  ASSERT_TRUE(allAnswered(20s)) << "not every client was answered through " << kVip;
  const auto before = upstreams();
  const std::set<int> failed = clientsOf(before, 0);
  ASSERT_FALSE(failed.empty()) << "no client on host 1";
  ASSERT_TRUE(r->exec("ip link set rh1 down"));
  const auto down = std::chrono::steady_clock::now();
  int rounds = 0;
  ASSERT_TRUE(eventually(
      [&] {
        ++rounds;
        return missing(pingAll(50ms), failed) == 0;
      },
      10s))
      << "host 1's clients were not all served by the others";
  std::cout << "host 1's " << failed.size() << " clients all answered by others "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - down)
                   .count()
            << " ms after its link went down (" << rounds << " rounds)\n";
  const auto after = upstreams();
  expectOnlyMoved(before, after, failed, 0);
  EXPECT_EQ(missing(pingAll(1s), all()), 0);
  // Its link back up, the check adds its next hop again: it gets only new
  // clients, and nobody moves. The clients go on sending meanwhile, as
  // clients do: the group hands a bucket idle for its idle timer (1 s) to
  // the member that comes back, and a slow check (a loaded machine) would
  // otherwise find them all idle.
  ASSERT_TRUE(r->exec("ip link set rh1 up"));
  ASSERT_TRUE(eventually(
      [&] {
        pingAll(50ms);
        return r->exec("ip nexthop get id 100 | grep -q \" group 1/\"");
      },
      10s))
      << "host 1 never came back into the group";
  EXPECT_EQ(missing(pingAll(1s), all()), 0);
  EXPECT_EQ(upstreams(), after) << "a client moved when host 1 came back";
  // A relay that dies on a live host is seen by the check alone: its
  // clients are served by the others once the check has withdrawn it.
  const std::set<int> orphans = clientsOf(after, 1);
  ASSERT_FALSE(orphans.empty());
  ASSERT_EQ(::kill(relays[1]->pid(), SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return missing(pingAll(20ms), orphans) == 0; }, 10s))
      << "host 2's clients were not served by the others once its relay died";
  std::cout << "host 2's " << orphans.size() << " clients all answered by others "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - killed)
                   .count()
            << " ms after its relay died (checks every 50 ms)\n";
  expectOnlyMoved(after, upstreams(), orphans);
}

// Survivors with room only for their own clients: the newcomers from the
// failed host are dropped and counted as no_session, and none of the
// survivors' own clients loses a ping.
TEST_F(ManyHostsTest, ASurvivorWithoutRoomDropsOnlyTheNewcomers) {
  for (int h = 0; h < kHosts; ++h) startRelay(h);
  startChecker({"nexthop", "100", kVip});
  ASSERT_TRUE(allAnswered(20s));
  auto up = upstreams();
  // Hosts 2 and 3 again, each with a port range that gives its one shard
  // room for its own clients and one more (the room is three quarters of
  // a small range).
  checker.reset();  // a relay restarting is no failure to act on
  std::set<int> own;
  for (int h = 1; h < kHosts; ++h) {
    const std::set<int> mine = clientsOf(up, h);
    own.insert(mine.begin(), mine.end());
    size_t range = mine.size() + 1;
    while (range - range / 4 < mine.size() + 1) ++range;
    relays[h].reset();
    ASSERT_TRUE(hosts[h]->exec("sysctl -qw net.ipv4.ip_local_port_range=\"40000 " +
                               std::to_string(40000 + range - 1) + "\""));
    startRelay(h);
    ASSERT_EQ(metricSample(counts(h), "ferngate_sessions_room"),
              static_cast<int64_t>(mine.size() + 1));
  }
  startChecker({"nexthop", "100", kVip});
  ASSERT_TRUE(allAnswered(20s));
  ASSERT_EQ(upstreams().size(), up.size());
  const std::set<int> failed = clientsOf(up, 0);
  ASSERT_GE(failed.size(), 4u) << "too few clients on host 1 to overfill two hosts by one each";
  ASSERT_TRUE(r->exec("ip link set rh1 down"));
  int lost = 0;
  for (int round = 0; round < 40; ++round) lost += missing(pingAll(), own);
  EXPECT_EQ(lost, 0) << "the survivors' own clients lost pings";
  int64_t dropped = 0;
  for (int h = 1; h < kHosts; ++h) {
    dropped += metricSample(counts(h), R"(ferngate_datagrams_dropped_total{reason="no_session"})");
  }
  EXPECT_GT(dropped, 0) << "no newcomer was turned away";
  // The one place left on each survivor went to a newcomer.
  const int served = static_cast<int>(failed.size()) - missing(pingAll(1s), failed);
  EXPECT_GE(served, 1);
  EXPECT_LE(served, kHosts - 1);
}

// SIGUSR1 drains a relay: /health answers 503 and says so at once, its
// clients are still answered by it, with the same upstream ports, and it
// ends at its deadline with a line and exit status 0.
TEST_F(ManyHostsTest, ADrainingRelaySaysSoAndServesItsClientsUntilItEnds) {
  for (int h = 0; h < kHosts; ++h) {
    startRelay(h, {{"FERNGATE_DRAIN_DEADLINE", "2"}});
  }
  startChecker({"nexthop", "100", kVip});
  ASSERT_TRUE(allAnswered(20s));
  checker.reset();  // the balancer stops following the hosts' health
  const auto before = upstreams();
  const std::set<int> mine = clientsOf(before, 2);
  ASSERT_FALSE(mine.empty());
  ASSERT_EQ(::kill(relays[2]->pid(), SIGUSR1), 0);
  EXPECT_TRUE(eventually([&] { return health(2).starts_with("HTTP/1.1 503"); }, 5s));
  EXPECT_NE(health(2).find("draining"), std::string::npos) << health(2);
  for (int round = 0; round < 10; ++round) EXPECT_EQ(missing(pingAll(1s), all()), 0);
  EXPECT_EQ(upstreams(), before) << "a client moved while its relay drained";
  std::vector<std::string> lines;
  for (auto line = relays[2]->line(10s); line; line = relays[2]->line(10s)) {
    lines.push_back(message(*line));
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("drain: the health check says 503 from now on");
  })) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines.back().starts_with("drain: done at its deadline")) << lines.back();
  EXPECT_EQ(relays[2]->wait(10s), 0);
}

// Behind a stateful balancer (nftables DNAT with connection tracking, the
// recipe's dnat mode): a draining relay leaves the spread at once, while
// each of its flows stays with it, answered, until it ends; then the
// check deletes its flows, and its clients are served by the others. No
// other client moves at any point, and a client that comes while the host
// drains goes to another host.
TEST_F(ManyHostsTest, BehindDnatADrainLosesNobodyAndItsEndMovesOnlyItsClients) {
  if (!sh("command -v conntrack")) GTEST_SKIP() << "needs conntrack (Debian's conntrack)";
  for (int h = 0; h < kHosts; ++h) startRelay(h, {{"FERNGATE_DRAIN_DEADLINE", "2"}});
  startChecker({"dnat", kVip + ":" + std::to_string(kPort)});
  ASSERT_TRUE(allAnswered(20s)) << "not every client was answered through the DNAT";
  const auto before = upstreams();
  const std::set<int> draining = clientsOf(before, 2);
  ASSERT_FALSE(draining.empty());
  ASSERT_EQ(::kill(relays[2]->pid(), SIGUSR1), 0);
  ASSERT_TRUE(eventually([&] { return health(2).starts_with("HTTP/1.1 503"); }, 5s));
  int lost = 0;
  for (int round = 0; round < 10; ++round) lost += missing(pingAll(1s), all());
  EXPECT_EQ(lost, 0) << "pings lost while host 3 drained";
  EXPECT_EQ(upstreams(), before) << "a client moved while host 3 drained";
  ASSERT_TRUE(eventually(
      [&] { return !r->exec("nft list table ip ferngate_spread | grep -q " + hostAddr(2)); }, 5s))
      << "the check never took the draining host out of the spread";
  std::unique_ptr<UdpPeer> newcomer;
  c->run([&] { newcomer = std::make_unique<UdpPeer>(UdpPeer::connected(vip())); });
  ASSERT_TRUE(eventually(
      [&] {
        newcomer->send("100 new");
        return newcomer->recv(200ms).has_value();
      },
      5s))
      << "a new client was not served while host 3 drained";
  for (const auto& d : target->received()) {
    if (d.payload == "100 new") {
      EXPECT_NE(hostOf(d.from.toString()), 2) << "sent to the draining host";
    }
  }
  EXPECT_EQ(relays[2]->wait(20s), 0) << "the drain never ended";
  ASSERT_TRUE(eventually([&] { return missing(pingAll(100ms), draining) == 0; }, 10s))
      << "host 3's clients were not served by the others once it ended";
  expectOnlyMoved(before, upstreams(), draining, 2);
}

}  // namespace
}  // namespace ferngate::test
