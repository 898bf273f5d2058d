// The built relay on loopback, driven as a user would: clients, a scripted
// target, and the relay's log.
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <random>
#include <regex>
#include <set>

#include <poll.h>
#include <sys/resource.h>

#include <cstring>

#include "in_process_relay.hpp"
#include "support.hpp"

namespace ferngate::test {
namespace {

std::string randomBytes(size_t n, uint32_t stream) {
  std::mt19937 gen(stream);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

net::UdpAddr relayAddr(const std::string& host, uint16_t port) {
  return literal((host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                 std::to_string(port));
}

// Payloads of every interesting length cross unchanged both ways, cut to
// 2048 bytes, and answers come from the address the client sent to.
TEST(RelayTest, PayloadsCrossUnchangedAndAreCutAt2048) {
  UdpPeer target;
  auto relay = startRelay("127.0.0.1", target.addr());
  const net::UdpAddr to = relayAddr("127.0.0.1", relay.port);
  UdpPeer client;
  uint32_t stream = 1;
  std::vector<size_t> lengths(2101);
  std::iota(lengths.begin(), lengths.end(), 0);
  lengths.insert(lengths.end(), {3000, 9000, 65507});
  for (size_t len : lengths) {
    SCOPED_TRACE(len);
    const std::string up = randomBytes(len, stream++), down = randomBytes(len, stream++);
    client.sendTo(to, up);
    auto atTarget = target.recv();
    ASSERT_TRUE(atTarget);
    EXPECT_EQ(atTarget->payload, up.substr(0, 2048));
    target.sendTo(atTarget->from, down);
    auto atClient = client.recv();
    ASSERT_TRUE(atClient);
    EXPECT_EQ(atClient->payload, down.substr(0, 2048));
    EXPECT_EQ(atClient->from, to);
  }
}

// Either family on either side, and a target given by name.
TEST(RelayTest, RelaysAcrossFamiliesAndToANamedTarget) {
  const struct {
    const char* listenHost;  // as written in FERNGATE_PORT
    const char* clientTo;    // where the client sends
    const char* targetHost;  // where the target listens
    const char* targetText;  // FERNGATE_TARGET's host
  } cases[] = {
      {"[::1]", "::1", "::1", "[::1]"},
      {"[::1]", "::1", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", "::1", "[::1]"},
      {"", "127.0.0.1", "127.0.0.1", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listenHost) + " -> " + c.targetText);
    EchoTarget target(c.targetHost);
    const uint16_t port = freePort();
    RelayProcess relay({{"FERNGATE_TARGET",
                         std::string(c.targetText) + ":" + std::to_string(target.addr().port())},
                        {"FERNGATE_PORT", std::string(c.listenHost) + ":" + std::to_string(port)}});
    auto first = relay.line();
    ASSERT_TRUE(first && message(*first) == "ferngate initialized") << first.value_or("");
    ASSERT_TRUE(eventually([&] { return relay.serving(port); }));
    UdpPeer client(c.clientTo);
    client.sendTo(relayAddr(c.clientTo, port), "across");
    auto got = client.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "across");
    EXPECT_EQ(target.echoed(), 1u);
  }
}

TEST(RelayTest, SeveralAnswersArriveAsSeparateDatagramsInOrder) {
  UdpPeer target;
  auto relay = startRelay("127.0.0.1", target.addr());
  UdpPeer client;
  client.sendTo(relayAddr("127.0.0.1", relay.port), "ask");
  auto request = target.recv();
  ASSERT_TRUE(request);
  for (int i = 0; i < 5; ++i) target.sendTo(request->from, "answer " + std::to_string(i));
  for (int i = 0; i < 5; ++i) {
    auto got = client.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "answer " + std::to_string(i));
  }
}

TEST(RelayTest, OnlyTheTargetReachesASessionsUpstreamSocket) {
  UdpPeer target, stranger;
  auto relay = startRelay("127.0.0.1", target.addr());
  UdpPeer client;
  client.sendTo(relayAddr("127.0.0.1", relay.port), "hello");
  auto request = target.recv();
  ASSERT_TRUE(request);
  stranger.sendTo(request->from, "spoofed");
  target.sendTo(request->from, "genuine");
  auto got = client.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "genuine");
  EXPECT_FALSE(client.recv(200ms)) << "a stranger's datagram reached the client";
}

// One session per client address: its own upstream socket, kept while it talks.
TEST(RelayTest, EachClientAddressGetsItsOwnUpstreamPort) {
  UdpPeer target;
  auto relay = startRelay("", target.addr());
  UdpPeer a("127.0.0.1"), b("127.0.0.1"), six("::1");
  const std::pair<const UdpPeer*, net::UdpAddr> clients[] = {
      {&a, relayAddr("127.0.0.1", relay.port)},
      {&b, relayAddr("127.0.0.1", relay.port)},
      {&six, relayAddr("::1", relay.port)},
  };
  std::vector<uint16_t> upstream;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < std::size(clients); ++i) {
      const auto& [peer, to] = clients[i];
      const std::string tag = std::to_string(round) + "/" + std::to_string(i);
      peer->sendTo(to, tag);
      auto got = target.recv();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->payload, tag);
      if (round == 0) {
        upstream.push_back(got->from.port());
      } else {
        EXPECT_EQ(got->from.port(), upstream[i]) << "a client changed upstream ports";
      }
      target.sendTo(got->from, "re " + tag);
      auto answer = peer->recv();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->payload, "re " + tag);
      EXPECT_EQ(answer->from, to);
    }
  }
  EXPECT_EQ(std::set<uint16_t>(upstream.begin(), upstream.end()).size(), 3u);
}

// On a wildcard listener answers leave from the address the client sent to,
// whatever routing would pick, so a client with a connected socket hears them.
TEST(RelayTest, WildcardListenerAnswersFromTheAddressTheClientUsed) {
  EchoTarget target;
  auto relay = startRelay("", target.addr());
  for (const std::string host : {"127.0.0.2", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    UdpPeer client = UdpPeer::connected(relayAddr(host, relay.port));
    for (int i = 0; i < 3; ++i) {
      client.send("to " + host);
      auto got = client.recv();
      ASSERT_TRUE(got) << "no answer from " << host;
      EXPECT_EQ(got->payload, "to " + host);
      EXPECT_EQ(got->from, relayAddr(host, relay.port));
    }
  }
}

TEST(RelayTest, ClosedTargetIsLoggedAndTrafficResumesWhenItReturns) {
  const uint16_t targetPort = closedPort();
  const net::UdpAddr targetAddr = literal("127.0.0.1:" + std::to_string(targetPort));
  auto relay = startRelay("127.0.0.1", targetAddr);
  const net::UdpAddr to = relayAddr("127.0.0.1", relay.port);
  UdpPeer client;
  client.sendTo(to, "anyone?");
  client.sendTo(to, "anyone at all?");
  const std::regex refused("(read|write) udp 127\\.0\\.0\\.1:\\d+->127\\.0\\.0\\.1:" +
                           std::to_string(targetPort) + ": (recv|send): connection refused");
  // The first refusal's line, and the one that says the target refuses, in
  // either order: a refusal read back says so first, a failed send after.
  const std::string refuses =
      "read udp " + targetAddr.toString() + ": the target refuses: connection refused";
  bool sawRefusal = false, sawRefuses = false;
  for (int n = 0; n < 2; ++n) {
    auto l = relay.process->line();
    ASSERT_TRUE(l);
    if (message(*l) == refuses) {
      sawRefuses = true;
    } else {
      EXPECT_TRUE(std::regex_match(message(*l), refused)) << *l;
      sawRefusal = true;
    }
  }
  EXPECT_TRUE(sawRefusal && sawRefuses);

  UdpPeer revived("127.0.0.1", targetAddr.port());
  client.sendTo(to, "back?");
  // The second datagram above may reach the revived target first.
  std::optional<Datagram> got;
  for (int i = 0; i < 3 && !(got && got->payload == "back?"); ++i) {
    got = revived.recv();
    ASSERT_TRUE(got) << "nothing reached the revived target";
  }
  ASSERT_EQ(got->payload, "back?");
  revived.sendTo(got->from, got->payload);
  auto answer = client.recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, "back?");
  EXPECT_FALSE(relay.process->wait(0ms));
}

// The kernel reports a refusal on the session's next send, instead of
// sending it; nobody having read the refusal yet (the answers' thread held
// up), the datagram after it still reaches a target that is back.
TEST(RelayTest, TheDatagramThatMeetsAnEarlierRefusalIsSentAllTheSame) {
  auto target = std::make_unique<UdpPeer>();
  const net::UdpAddr targetAddr = target->addr();
  InProcessRelay relay(targetAddr, {});
  UdpPeer client;
  client.sendTo(relay.addr(), "first");
  const auto up = target->recv();
  ASSERT_TRUE(up);
  auto session = relay.find(client.addr());
  ASSERT_TRUE(session);
  auto held = relay.holdAnswers(0);
  target.reset();
  // A datagram from the session's own address to the closed port: its
  // refusal reaches the session's socket, and waits there.
  if (!sendRaw(up->from, targetAddr, "probe")) GTEST_SKIP() << "no raw socket (CAP_NET_RAW)";
  pollfd p{session->serverConn.fd(), 0, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "no refusal came";
  ASSERT_TRUE(p.revents & POLLERR);
  target = std::make_unique<UdpPeer>("127.0.0.1", targetAddr.port());
  client.sendTo(relay.addr(), "second");
  const auto got = target->recv();
  ASSERT_TRUE(got) << "the datagram after the refusal was lost";
  EXPECT_EQ(got->payload, "second");
  EXPECT_EQ(got->from, up->from);
  held.reset();
  EXPECT_TRUE(eventually([&] {
    return metricSample(relay.metrics(), "ferngate_target_refusals_total") == 1;
  })) << relay.metrics();
}

// With descriptors exhausted a new client's datagram is dropped with a log
// line, and repeats of that failure are counted rather than logged one by
// one; clients that already have sessions go on.
TEST(RelayTest, FailedSessionCreationIsLoggedOnceAndCounted) {
  EchoTarget target;
  auto relay = startRelay("127.0.0.1", target.addr(), {.nofile = 32});
  const net::UdpAddr to = relayAddr("127.0.0.1", relay.port);
  std::vector<std::unique_ptr<UdpPeer>> served;
  std::unique_ptr<UdpPeer> refused;
  for (int i = 0; i < 32 && !refused; ++i) {
    auto peer = std::make_unique<UdpPeer>();
    peer->sendTo(to, "hi");
    if (peer->recv(1000ms)) {
      // Heard back: such a client's session never gives way to new ones
      // while it is less than a minute idle.
      peer->sendTo(to, "hi");
      ASSERT_TRUE(peer->recv(1000ms));
      served.push_back(std::move(peer));
    } else {
      refused = std::move(peer);
    }
  }
  ASSERT_TRUE(refused) << "the descriptor limit never bit";
  ASSERT_FALSE(served.empty());
  // The relay's room is full, or the kernel refuses the descriptor.
  auto l = relay.process->line();
  ASSERT_TRUE(l);
  const std::string want = message(*l);
  const std::string dial = "dial udp " + target.addr().toString() + ": ";
  EXPECT_TRUE(std::regex_match(
      want, std::regex(std::regex_replace(dial, std::regex(R"([.\[\]])"), R"(\$&)") +
                       "(socket: too many open files|no room for another session: [0-9,]+ "
                       "held, the descriptors the relay may use)")))
      << want;
  // Every datagram the refused client sends is dropped, and each is in
  // exactly one line's count, written within about a second.
  constexpr size_t kRepeats = 30;
  for (size_t i = 0; i < kRepeats; ++i) {
    refused->sendTo(to, "again");
    EXPECT_FALSE(refused->recv(10ms));
  }
  size_t counted = 1;  // the first line
  while (counted < 1 + kRepeats) {
    auto next = relay.process->line(3000ms);
    ASSERT_TRUE(next) << "only " << counted << " of " << 1 + kRepeats << " drops were counted";
    const Folded line = folded(message(*next));
    if (line.text == want) {
      counted += static_cast<size_t>(line.count);
    } else {
      ADD_FAILURE() << "unexpected line: " << *next;
    }
  }
  EXPECT_EQ(counted, 1 + kRepeats);
  EXPECT_FALSE(relay.process->line(1500ms)) << "a line counted drops that never happened";
  for (auto& peer : served) {
    peer->sendTo(to, "still here");
    auto got = peer->recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "still here");
  }
}

// Out of descriptors, new clients are turned away while existing sessions go
// on; once a sweep frees descriptors, the clients that were turned away are
// served on their next datagram. The relay runs with short sweep timings in
// a process of its own, whose descriptors alone are counted.
TEST(RelayTest, DescriptorExhaustionIsSurvivedUntilSweepsFreeRoom) {
  EchoTarget target;
  auto running = startTestRelay(target.addr(), 50ms, 1500ms);
  RelayProcess& relay = *running.process;
  const net::UdpAddr to = relayAddr("127.0.0.1", running.port);
  const size_t baseline = openDescriptors(relay.pid()) - 1;  // without the first session
  constexpr size_t kRoom = 8;
  // The lowest numbers are in use, so the limit leaves exactly kRoom more.
  const rlimit lowered{openDescriptors(relay.pid()) + kRoom, openDescriptors(relay.pid()) + kRoom};
  ASSERT_EQ(prlimit(relay.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);

  std::vector<std::unique_ptr<UdpPeer>> clients;
  for (int i = 0; i < 24; ++i) clients.push_back(std::make_unique<UdpPeer>());
  std::vector<UdpPeer*> served, refused;
  for (auto& peer : clients) peer->sendTo(to, "hi");
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  for (auto& peer : clients) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    (peer->recv(std::max(left, 1ms)) ? served : refused).push_back(peer.get());
  }
  // One descriptor a session: never more sessions than descriptors. The
  // count above may have caught one the relay holds for a moment (its sweep
  // reads /proc), which the limit then leaves over.
  EXPECT_GE(served.size(), 1u);
  EXPECT_LE(served.size(), kRoom + 1);
  ASSERT_FALSE(refused.empty());
  for (UdpPeer* peer : served) {
    peer->sendTo(to, "still served");
    auto got = peer->recv();
    EXPECT_TRUE(got && got->payload == "still served");
  }
  // The served clients fall silent; once swept, their descriptors are back.
  ASSERT_TRUE(eventually([&] { return openDescriptors(relay.pid()) == baseline; }, 20s))
      << openDescriptors(relay.pid()) << " descriptors, " << baseline << " at rest";
  for (size_t i = 0; i < std::min(refused.size(), kRoom / 2); ++i) {
    refused[i]->sendTo(to, "my turn");
    auto got = refused[i]->recv();
    EXPECT_TRUE(got && got->payload == "my turn") << "turned-away client " << i;
  }
  EXPECT_FALSE(relay.wait(0ms)) << "the relay stopped";
}

TEST(RelayTest, HundredsOfClientsEachGetTheirOwnAnswers) {
  EchoTarget target;
  auto relay = startRelay("", target.addr());
  const net::UdpAddr to = relayAddr("127.0.0.1", relay.port);
  constexpr int kClients = 400, kWave = 100, kRounds = 3;
  std::vector<std::unique_ptr<UdpPeer>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<UdpPeer>());
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kClients; ++i) {
      clients[i]->sendTo(to, std::to_string(i) + "." + std::to_string(round));
      if (i % kWave != kWave - 1) continue;
      for (int j = i - kWave + 1; j <= i; ++j) {
        auto got = clients[j]->recv();
        ASSERT_TRUE(got) << "client " << j << " round " << round;
        EXPECT_EQ(got->payload, std::to_string(j) + "." + std::to_string(round));
      }
    }
  }
  EXPECT_FALSE(relay.process->line(100ms)) << "unexpected log line";
}

// The relay runs a shard for each CPU, and the kernel keeps each client on
// one of them: every client's datagrams are relayed in order both ways, and
// each client has one session, so one upstream port, however many shards.
TEST(RelayTest, EveryClientKeepsItsOrderAndOneUpstreamPortAcrossShards) {
  EchoTarget target("127.0.0.1", /*record=*/true);
  auto relay = startRelay("", target.addr());
  const net::UdpAddr to = relayAddr("127.0.0.1", relay.port);
  constexpr int kClients = 48, kRounds = 8, kBurst = 6;  // 288 in flight at most
  std::vector<std::unique_ptr<UdpPeer>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<UdpPeer>());
  const auto tag = [](int client, int n) {
    return std::to_string(client) + "." + std::to_string(n);
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kClients; ++i) {
      for (int k = 0; k < kBurst; ++k) clients[i]->sendTo(to, tag(i, round * kBurst + k));
    }
    for (int i = 0; i < kClients; ++i) {
      for (int k = 0; k < kBurst; ++k) {
        auto got = clients[i]->recv();
        ASSERT_TRUE(got) << "client " << i << " lost an answer";
        EXPECT_EQ(got->payload, tag(i, round * kBurst + k)) << "out of order";
      }
    }
  }
  // Up, as the target saw them: each client's datagrams in order, all from
  // one port of its own.
  std::map<int, std::set<uint16_t>> portsOf;
  std::map<int, int> next;
  for (const auto& d : target.received()) {
    const int client = std::stoi(d.payload);
    portsOf[client].insert(d.from.port());
    EXPECT_EQ(d.payload, tag(client, next[client]++)) << "reordered on the way up";
  }
  std::set<uint16_t> all;
  for (const auto& [client, ports] : portsOf) {
    EXPECT_EQ(ports.size(), 1u) << "client " << client << " has several sessions";
    all.insert(ports.begin(), ports.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kClients));
}

}  // namespace
}  // namespace ferngate::test
