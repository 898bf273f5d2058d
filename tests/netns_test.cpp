// Relays in a network namespace of the test's own, where the test may set
// the kernel's per-namespace knobs (the port range, nftables) without
// touching the host: several relays behind the shipped nftables ruleset, and
// a relay that runs out of local ports. Skipped, with the reason, where
// namespaces or nft cannot be had.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "support.hpp"

#ifndef FERNGATE_SOURCE_DIR
#error "FERNGATE_SOURCE_DIR must name the source tree"
#endif

namespace ferngate::test {
namespace {

// Runs a command with `input` on its standard input; its exit status, or -1.
int run(const std::vector<std::string>& argv, const std::string& input = "") {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  net::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  const pid_t pid = spawn(argv, readEnd.get());
  readEnd.reset();
  (void)!::write(writeEnd.get(), input.data(), input.size());
  writeEnd.reset();
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool haveNft() {
  return run({"sh", "-c", "command -v nft >/dev/null"}) == 0;
}

// The shipped ruleset for relays on consecutive ports from `firstRelay`, as
// the deployment recipe makes it (contrib/nftables/ferngate-spread-for.sh).
std::string ruleset(uint16_t publicPort, size_t relays, uint16_t firstRelay) {
  const std::string command = std::string(FERNGATE_SOURCE_DIR) +
                              "/contrib/nftables/ferngate-spread-for.sh " + std::to_string(relays) +
                              " " + std::to_string(publicPort) + " " + std::to_string(firstRelay);
  std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
  std::string rules;
  char buf[4096];
  for (size_t n; out && (n = std::fread(buf, 1, sizeof buf, out.get())) > 0;) rules.append(buf, n);
  EXPECT_NE(rules.find(" mod " + std::to_string(relays) + " "), std::string::npos) << command;
  return rules;
}

// N relays behind the ruleset, each with a target of its own, so the target
// that hears a client tells which relay carries it. Every client (with a
// connected socket) is answered from the public port, each keeps to one
// relay and one session, and every relay gets at least half its share. The
// ruleset is loaded twice, in two namespaces of their own, and the same
// clients (the same addresses and ports) reach the same relays both times:
// the hash's key is the kernel's, drawn once at boot, so a reload moves
// nobody.
TEST(NetnsTest, RelaysBehindTheHashKeepEachClientOnOneRelay) {
  if (!haveNft()) GTEST_SKIP() << "nft is not installed (Debian's nftables)";
  constexpr size_t kRelays = 4;
  constexpr int kClients = 400;
  const uint16_t publicPort = 5300;
  const std::vector<uint16_t> relayPorts = {5301, 5302, 5303, 5304};
  std::vector<std::map<int, size_t>> relayOf;  // client -> relay, for each load
  for (int load = 0; load < 2; ++load) {
    auto why = inNewNamespace([&] {
      ASSERT_EQ(run({"nft", "-f", "-"}, ruleset(publicPort, relayPorts.size(), relayPorts.front())),
                0)
          << "nft -f failed";
      std::vector<std::unique_ptr<EchoTarget>> targets;
      std::vector<std::unique_ptr<RelayProcess>> relays;
      for (size_t i = 0; i < kRelays; ++i) {
        targets.push_back(std::make_unique<EchoTarget>("127.0.0.1", true));
        relays.push_back(std::make_unique<RelayProcess>(std::map<std::string, std::string>{
            {"FERNGATE_TARGET", targets[i]->addr().toString()},
            {"FERNGATE_PORT", ":" + std::to_string(relayPorts[i])}}));
        ASSERT_TRUE(eventually([&] { return relays[i]->serving(relayPorts[i]); }));
      }
      const net::UdpAddr publicAddr = literal("127.0.0.1:" + std::to_string(publicPort));
      std::vector<UdpPeer> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.push_back(
            UdpPeer::connected(publicAddr, literal("127.0.0.1:" + std::to_string(21000 + i))));
      }
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kClients; ++i) {
          const std::string payload = std::to_string(i) + "#" + std::to_string(round);
          clients[i].send(payload);
          auto got = clients[i].recv();
          ASSERT_TRUE(got) << "client " << i << " round " << round << " got no answer";
          EXPECT_EQ(got->payload, payload);
          EXPECT_EQ(got->from, publicAddr);
        }
      }
      // Which relay (target) and which upstream port carried each client.
      std::map<int, std::set<std::pair<size_t, uint16_t>>> paths;
      std::vector<size_t> perRelay(kRelays);
      for (size_t r = 0; r < kRelays; ++r) {
        for (const auto& d : targets[r]->received()) {
          paths[std::stoi(d.payload)].insert({r, d.from.port()});
          ++perRelay[r];
        }
      }
      ASSERT_EQ(paths.size(), static_cast<size_t>(kClients));
      std::map<int, size_t> mapping;
      for (const auto& [client, seen] : paths) {
        EXPECT_EQ(seen.size(), 1u) << "client " << client << " took more than one path";
        mapping[client] = seen.begin()->first;
      }
      for (size_t r = 0; r < kRelays; ++r) {
        EXPECT_GE(perRelay[r] / 2, kClients / kRelays / 2) << "relay " << r << " got too few";
      }
      relayOf.push_back(std::move(mapping));
    });
    if (why) GTEST_SKIP() << "no network namespace here: " << *why;
  }
  ASSERT_EQ(relayOf.size(), 2u);
  size_t moved = 0;
  for (const auto& [client, relay] : relayOf[0]) moved += relayOf[1].at(client) != relay;
  EXPECT_EQ(moved, 0u) << "clients that another load of the ruleset sent to another relay";
}

// In a namespace with 500 local ports, a flood of new clients exceeds the
// ports the relay can have: the client that already has a session keeps all
// its traffic, and once sweeps free ports new clients are served again.
TEST(NetnsTest, PortShortageStarvesNoEstablishedClient) {
  auto why = inNewNamespace([&] {
    {
      std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
      range << "40000 40499";
    }
    EchoTarget target;
    auto relay = startTestRelay(target.addr(), 100ms, 2000ms);
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(relay.port));
    UdpPeer established;
    established.sendTo(to, "hello");
    ASSERT_TRUE(established.recv());

    // A thousand new clients on ports of their own, outside the range.
    std::vector<std::unique_ptr<UdpPeer>> flood;
    for (int i = 0; i < 1000; ++i) {
      flood.push_back(std::make_unique<UdpPeer>("127.0.0.2", static_cast<uint16_t>(20000 + i)));
    }
    std::atomic<bool> flooding{true};
    // A round of the flood every 10 ms: 100,000 datagrams a second, which a
    // relay that turns new clients away cheaply keeps up with, and one that
    // pays for a failing connect() for each (about 1,000 a second) does not.
    // Where net.core.rmem_max is below the 4 MiB the relay asks for, its
    // queue cannot absorb the bursts of such a rate, and the kernel would
    // drop datagrams whoever sent them: there the rounds come every 40 ms,
    // still far beyond what failing connects keep up with. A sanitizer slows
    // the relay's every step several times over, so there they are spaced
    // out eightfold.
    const size_t rmemMax = kernelSetting("net.core.rmem_max");
#ifdef FERNGATE_SANITIZED
    constexpr int kSlower = 8;
#else
    constexpr int kSlower = 1;
#endif
    const auto kRoundEvery = (rmemMax >= (4u << 20) ? 10ms : 40ms) * kSlower;
    std::jthread flooder([&] {
      // Each round goes out in ten slices, so the listening socket's queue
      // never has to hold a whole round at once: at the default
      // net.core.rmem_max it holds only a few hundred such datagrams, and a
      // datagram the kernel drops there is lost whoever sent it.
      auto next = std::chrono::steady_clock::now();
      for (int round = 0; round < 30; ++round) {
        for (size_t slice = 0; slice < 10; ++slice) {
          for (size_t i = slice * flood.size() / 10; i < (slice + 1) * flood.size() / 10; ++i) {
            flood[i]->sendTo(to, "new");
          }
          next += kRoundEvery / 10;
          std::this_thread::sleep_until(next);
        }
      }
      flooding = false;
    });
    int sent = 0, answered = 0;
    int64_t worstUs = 0;
    while (flooding.load() || sent < 200) {
      const std::string payload = "mine " + std::to_string(sent++);
      const int64_t t0 = monotonicNow();
      established.sendTo(to, payload);
      auto got = established.recv();
      if (got && got->payload == payload) ++answered;
      worstUs = std::max<int64_t>(worstUs, (monotonicNow() - t0) / 1000);
    }
    flooder.join();
    int floodAnswered = 0;
    for (auto& peer : flood) {
      while (peer->recv(0ms)) ++floodAnswered;
    }
    std::cout << "established: " << answered << " of " << sent << " answered, worst " << worstUs
              << " us; flood: " << floodAnswered << " of 30000 answered\n";
    EXPECT_EQ(answered, sent) << "the established client lost datagrams";
    // The flood's sessions go idle and are swept; their ports come back.
    UdpPeer late("127.0.0.3", 30000);
    EXPECT_TRUE(eventually(
        [&] {
          late.sendTo(to, "late");
          return late.recv(100ms).has_value();
        },
        20s))
        << "no new client was served once ports were free";
  });
  if (why) GTEST_SKIP() << "no network namespace here: " << *why;
}

// Clients that take a fresh source port for every request (as resolvers do),
// at five times the rate that a range of 300 ports sustains when each session
// holds its port for the idle limit and a sweep period, for long enough to
// fill the range several times: idle sessions give way and every client is
// answered, while an established client that talks every 100 ms keeps its
// session and loses nothing. Timings are those of the relay scaled down a
// hundredfold (idle limit 3.6 s, sweeps every 0.6 s, floor 0.2 s, a removed
// session's port held 0.2 s).
TEST(NetnsTest, FreshPortClientsAreAllServedWhenTheRangeIsFull) {
  auto why = inNewNamespace([&] {
    {
      std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
      range << "40000 40299";
    }
    EchoTarget target("127.0.0.1", true);
    auto relay = startRelay("127.0.0.1", target.addr(),
                            {.nofile = std::nullopt, .binary = FERNGATE_TESTRELAY_BIN},
                            {{"FERNGATE_TEST_SWEEP_MS", "600"},
                             {"FERNGATE_TEST_IDLE_MS", "3600"},
                             {"FERNGATE_TEST_FLOOR_MS", "200"},
                             {"FERNGATE_TEST_RETIRE_MS", "200"},
                             // Two shares of 118, as a 2-CPU host has it. In
                             // shares of 15 (fifteen CPUs), the ports that
                             // each share's retired sessions hold leave too
                             // little for the bursts of such a small room.
                             {"FERNGATE_TEST_SHARDS", "2"}});
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(relay.port));
    UdpPeer established("127.0.0.3", 30000);
    established.sendTo(to, "hello");
    ASSERT_TRUE(established.recv());

    constexpr auto kEvery = std::chrono::microseconds(static_cast<int64_t>(4.2e6 / (5 * 300)));
    constexpr int kClients = 3500;  // about ten seconds: the range fills five times
    constexpr int kThreads = 8;
    std::atomic<int> answered{0};
    std::atomic<bool> fresh{true};
    // One new client per kEvery at most. A client that comes late (a
    // thread waiting out a retry, a busy machine) takes the next slot from
    // now, never a burst that makes up for lost time: the rate stays at
    // what is asked of the relay.
    std::mutex pace;
    auto next = std::chrono::steady_clock::now();
    auto slot = [&] {
      std::lock_guard lock(pace);
      next = std::max(next, std::chrono::steady_clock::now());
      return std::exchange(next, next + kEvery);
    };
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kClients; i += kThreads) {
          std::this_thread::sleep_until(slot());
          // Never a port of the range, never the same address and port twice.
          UdpPeer client("127.0.0." + std::to_string(10 + i / 5000),
                         static_cast<uint16_t>(20000 + i % 5000));
          const std::string id = std::to_string(i);
          // As a resolver does, it asks once more when a second has passed
          // with no answer: a burst can find the room held by retired
          // sessions for a moment.
          client.sendTo(to, id);
          auto got = client.recv(1000ms);
          if (!got) {
            client.sendTo(to, id);
            got = client.recv(4000ms);
          }
          if (got && got->payload == id) ++answered;
        }
      });
    }
    int sent = 0, kept = 0;
    std::jthread talker([&] {
      while (fresh.load()) {
        const std::string payload = "mine " + std::to_string(sent++);
        established.sendTo(to, payload);
        auto got = established.recv(5000ms);
        kept += got && got->payload == payload;
        std::this_thread::sleep_for(100ms);
      }
    });
    threads.clear();
    fresh = false;
    talker.join();
    std::cout << answered.load() << " of " << kClients
              << " fresh clients answered; established: " << kept << " of " << sent << "\n";
    EXPECT_EQ(answered.load(), kClients) << "fresh clients went unanswered";
    EXPECT_EQ(kept, sent) << "the established client lost datagrams";
    // It kept one session, so the target heard it from one port throughout.
    std::set<uint16_t> ports;
    for (const auto& d : target.received()) {
      if (d.payload.rfind("mine ", 0) == 0 || d.payload == "hello") ports.insert(d.from.port());
    }
    EXPECT_EQ(ports.size(), 1u) << "the established client's session gave way";
    bool gaveWay = false;
    for (const auto& l : relay.process->lines(1500ms)) {
      gaveWay = gaveWay || message(l).find("gave way to new clients") != std::string::npos;
    }
    EXPECT_TRUE(gaveWay) << "no line about sessions that gave way";
  });
  if (why) GTEST_SKIP() << "no network namespace here: " << *why;
}

// One datagram whose source is the relay's own port on an address of this
// host: relayed, its answer would come back to the relay (or to a sibling
// relay behind the ruleset) as a new client, for ever. Whatever the listen
// address and family, one such datagram gives at most one at the target:
// it is dropped where its source is the relay's own socket, and relayed
// once where the relay does not listen on its source (the answer then goes
// to a port nobody holds).
TEST(NetnsTest, ASpoofedLocalSourceOnTheRelaysPortNeverLoops) {
  struct Case {
    const char* listen;  // the relay's host
    const char* to;      // where the datagram is sent
    const char* from;    // its spoofed source host, on the relay's port
    size_t relayed;      // how often it reaches the target
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", 0},  // specific, source = destination
      {"127.0.0.1", "127.0.0.1", "127.0.0.2", 1},  // specific, another local address
      {"", "127.0.0.1", "127.0.0.1", 0},           // wildcard, source = destination
      {"", "127.0.0.1", "127.0.0.2", 0},           // wildcard, another local address
      {"[::1]", "[::1]", "[::1]", 0},
      {"[::1]", "[::1]", "[2001:db8::5]", 1},
      {"", "[::1]", "[::1]", 0},
      {"", "[::1]", "[2001:db8::5]", 0},
  };
  bool raw = true;
  auto why = inNewNamespace([&] {
    // A second IPv6 address of this host, as a host with two has.
    ASSERT_EQ(run({"ip", "-6", "addr", "add", "2001:db8::5/128", "dev", "lo", "nodad"}), 0);
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string("listen ") + tc.listen + ", from " + tc.from + " to " + tc.to);
      EchoTarget target;
      const uint16_t port = freePort();
      const std::string p = ":" + std::to_string(port);
      RelayProcess relay({{"FERNGATE_TARGET", target.addr().toString()},
                          {"FERNGATE_PORT", std::string(tc.listen) + p}});
      ASSERT_TRUE(relay.line());
      ASSERT_TRUE(eventually([&] { return relay.serving(port); }));
      if (!sendRaw(literal(tc.from + p), literal(tc.to + p), "spoofed")) {
        raw = false;
        return;
      }
      // A client's round trips, after the spoofed datagram: a loop would be
      // circling meanwhile.
      const bool six = tc.to[0] == '[';
      UdpPeer client(six ? "::1" : "127.0.0.1");
      for (int i = 0; i < 20; ++i) {
        client.sendTo(literal(tc.to + p), "probe");
        ASSERT_TRUE(client.recv()) << "the relay stopped answering";
      }
      // The spoofed datagram may be on another shard than the probes: its
      // one echo can come last. A loop would go on adding.
      EXPECT_TRUE(eventually([&] { return target.echoed() == 20 + tc.relayed; }))
          << target.echoed() << " echoes";
      client.sendTo(literal(tc.to + p), "probe");
      ASSERT_TRUE(client.recv());
      EXPECT_EQ(target.echoed(), 21 + tc.relayed) << "the spoofed datagram looped";
    }
  });
  if (why) GTEST_SKIP() << "no network namespace here: " << *why;
  if (!raw) GTEST_SKIP() << "no raw sockets here (CAP_NET_RAW)";
}

// Two relays behind the ruleset: a datagram to one, spoofed from the other's
// port, would circle between them; the ruleset drops it.
TEST(NetnsTest, ASpoofedSiblingRelayNeverLoops) {
  if (!haveNft()) GTEST_SKIP() << "nft is not installed (Debian's nftables)";
  bool raw = true;
  auto why = inNewNamespace([&] {
    const std::vector<uint16_t> relayPorts = {5401, 5402};
    ASSERT_EQ(run({"nft", "-f", "-"}, ruleset(5400, relayPorts.size(), relayPorts.front())), 0)
        << "nft -f failed";
    EchoTarget target;
    std::vector<std::unique_ptr<RelayProcess>> relays;
    for (uint16_t port : relayPorts) {
      relays.push_back(std::make_unique<RelayProcess>(
          std::map<std::string, std::string>{{"FERNGATE_TARGET", target.addr().toString()},
                                             {"FERNGATE_PORT", ":" + std::to_string(port)}}));
      ASSERT_TRUE(eventually([&] { return relays.back()->serving(port); }));
    }
    if (!sendRaw(literal("127.0.0.1:5402"), literal("127.0.0.1:5401"), "spoofed")) {
      raw = false;
      return;
    }
    UdpPeer client;
    for (int i = 0; i < 20; ++i) {
      client.sendTo(literal("127.0.0.1:5400"), "probe");
      ASSERT_TRUE(client.recv()) << "the relays stopped answering";
    }
    // The ruleset drops it before either relay: the target hears the probes only.
    EXPECT_EQ(target.echoed(), 20u) << "the spoofed datagram reached the target";
    client.sendTo(literal("127.0.0.1:5400"), "probe");
    ASSERT_TRUE(client.recv());
    EXPECT_EQ(target.echoed(), 21u) << "the spoofed datagram looped between the relays";
  });
  if (why) GTEST_SKIP() << "no network namespace here: " << *why;
  if (!raw) GTEST_SKIP() << "no raw sockets here (CAP_NET_RAW)";
}

}  // namespace
}  // namespace ferngate::test
