// Only a client's own answers reach it, and nobody outside picks where a
// client is served: a late answer for a session that is gone is dropped and
// counted, never handed to the next session the kernel gives its port; no
// session is made for a source that stands for several hosts; the shard of
// a client is keyed afresh at every start, found the same whatever IPv6
// extension headers a datagram carries, and kept through the start itself;
// no session takes a port that hides the listener from the kernel's lookup.
// In network namespaces of the tests' own where they set the port range or
// send raw packets; skipped, with the reason, where those cannot be had.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "in_process_relay.hpp"
#include "net/steering.hpp"
#include "support.hpp"

namespace ferngate::test {
namespace {

// A target that answers every datagram `delay` after it came, with the same
// bytes, to the port that sent it (as a slow resolver upstream does).
class LateTarget {
 public:
  explicit LateTarget(std::chrono::milliseconds delay)
      : conn(*net::UdpSocket::listen(literal("127.0.0.1:0"))), delay(delay) {
    thread = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  net::UdpAddr addr() const { return conn.localAddr(); }
  size_t asked() const { return got.load(); }
  size_t answered() const { return sent.load(); }

 private:
  void run(const std::stop_token& stop) {
    std::deque<std::tuple<int64_t, net::UdpAddr, std::string>> due;
    std::array<std::byte, 2048> buf;
    while (!stop.stop_requested()) {
      const int64_t now = monotonicNow();
      while (!due.empty() && std::get<0>(due.front()) <= now) {
        const auto& [when, to, payload] = due.front();
        if (conn.writeTo(std::as_bytes(std::span(payload)), to)) ++sent;
        due.pop_front();
      }
      pollfd p{conn.fd(), POLLIN, 0};
      ::poll(&p, 1, 2);
      net::UdpAddr from;
      while (auto n = conn.readFromIfAny(buf, from)) {
        if (!*n) break;
        due.emplace_back(monotonicNow() + std::chrono::nanoseconds(delay).count(), from,
                         std::string(reinterpret_cast<const char*>(buf.data()), **n));
        ++got;
      }
    }
  }

  net::UdpSocket conn;
  const std::chrono::milliseconds delay;
  std::atomic<size_t> got{0}, sent{0};
  std::jthread thread;
};

int64_t dropped(const InProcessRelay& relay, const std::string& reason) {
  return metricSample(relay.metrics(),
                      "ferngate_datagrams_dropped_total{reason=\"" + reason + "\"}");
}

void setPortRange(const char* range) {
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << range;
}

// 40 clients each ask once, and the target answers 0.8 s later, to the port
// that asked; meanwhile new clients come at 300 a second, more than a range
// of 200 ports holds, so the waiting clients' sessions give way (after
// 0.3 s idle) before their answers come. Each answer reaches its own client
// or is counted as late; none reaches another. Timings are the relay's
// scaled down tenfold.
TEST(AnswersTest, ALateAnswerReachesOnlyItsOwnClient) {
  for (const size_t shards : {1u, 4u}) {
    SCOPED_TRACE(testing::Message() << shards << " shards");
    auto why = inNewNamespace([&] {
      setPortRange("40000 40199");
      LateTarget target(800ms);
      InProcessRelay relay(target.addr(),
                           {.reclaimFloor = 300ms, .retireFor = 2s, .shards = shards});
      std::vector<std::unique_ptr<UdpPeer>> clients;  // ports outside the range
      std::vector<std::string> asked;
      auto ask = [&](const std::string& host, uint16_t port, const std::string& what) {
        clients.push_back(std::make_unique<UdpPeer>(host, port));
        clients.back()->sendTo(relay.addr(), what);
        asked.push_back(what);
      };
      for (int i = 0; i < 40; ++i)
        ask("127.0.0.2", static_cast<uint16_t>(20000 + i), "waiting " + std::to_string(i));
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 450; ++i) {
        std::this_thread::sleep_until(start +
                                      std::chrono::microseconds(int64_t{i} * 1'000'000 / 300));
        ask("127.0.0.3", static_cast<uint16_t>(20000 + i), "new " + std::to_string(i));
      }
      // Every answer is due 0.8 s after its question; a second more for
      // the slowest machine.
      std::this_thread::sleep_for(1800ms);
      size_t own = 0, ownWaiting = 0, others = 0;
      for (size_t c = 0; c < clients.size(); ++c) {
        while (auto got = clients[c]->recv(0ms)) {
          if (got->payload == asked[c]) {
            ++own;
            ownWaiting += c < 40;
          } else {
            ++others;
            ADD_FAILURE() << "\"" << got->payload << "\" reached the client that asked \""
                          << asked[c] << "\"";
          }
        }
      }
      EXPECT_EQ(others, 0u);
      // Every answer the target sent is either its client's or counted.
      EXPECT_TRUE(eventually([&] {
        return own + static_cast<size_t>(dropped(relay, "late_answer")) == target.answered();
      })) << own
          << " delivered, " << dropped(relay, "late_answer") << " counted late, "
          << target.answered() << " sent";
      EXPECT_GT(dropped(relay, "late_answer"), 0) << "no session gave way before its answer";
      std::cout << shards << " shards: " << ownWaiting << " of 40 late answers delivered, "
                << dropped(relay, "late_answer") << " late answers dropped, " << own
                << " answers delivered in all\n";
    });
    if (why) GTEST_SKIP() << "no network namespace here: " << *why;
  }
}

// Without a service manager, a relay that stops leaves its sessions' ports
// for the next one, which holds those an answer may still be due to: 40
// clients ask and the relay stops; the next one serves 100 new clients
// from a range of 200 ports (room for 136, the 40 held among them); then
// the target answers the 40 at the ports that asked. None of those
// answers reaches a new client.
TEST(AnswersTest, ALateAnswerReachesNoClientOfTheNextRelay) {
  auto why = inNewNamespace([&] {
    setPortRange("40000 40199");
    LateTarget target(1500ms);
    const uint16_t port = freePort();
    const std::map<std::string, std::string> env = {
        {"FERNGATE_TARGET", target.addr().toString()},
        {"FERNGATE_PORT", "127.0.0.1:" + std::to_string(port)}};
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(port));
    std::vector<std::unique_ptr<UdpPeer>> waiting, fresh;  // ports outside the range
    {
      RelayProcess first(env);
      ASSERT_TRUE(eventually([&] { return first.serving(port); }));
      for (int i = 0; i < 40; ++i) {
        waiting.push_back(std::make_unique<UdpPeer>("127.0.0.2", static_cast<uint16_t>(20000 + i)));
        waiting.back()->sendTo(to, "waiting " + std::to_string(i));
      }
      // Every question is up before the relay stops.
      ASSERT_TRUE(eventually([&] { return target.asked() == 40; }));
      ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
      ASSERT_EQ(first.killedBy(), SIGTERM);
    }
    RelayProcess second(env);
    ASSERT_TRUE(eventually([&] { return second.serving(port); }));
    for (int i = 0; i < 100; ++i) {
      fresh.push_back(std::make_unique<UdpPeer>("127.0.0.3", static_cast<uint16_t>(20000 + i)));
      fresh.back()->sendTo(to, "new " + std::to_string(i));
    }
    // The first 40 answers are due 1.5 s after their questions, the rest
    // later; a second more for the slowest machine.
    ASSERT_TRUE(eventually([&] { return target.asked() == 140; }, 10s)) << target.asked();
    ASSERT_TRUE(eventually([&] { return target.answered() == 140; }, 10s));
    std::this_thread::sleep_for(1s);
    size_t own = 0, others = 0;
    for (size_t c = 0; c < fresh.size(); ++c) {
      while (auto got = fresh[c]->recv(0ms)) {
        if (got->payload == "new " + std::to_string(c)) {
          ++own;
        } else {
          ++others;
          ADD_FAILURE() << "\"" << got->payload << "\" reached new client " << c;
        }
      }
    }
    EXPECT_EQ(others, 0u);
    EXPECT_GT(own, 0u) << "no new client was served";
    std::vector<std::string> lines;
    for (auto l = second.line(100ms); l; l = second.line(100ms)) lines.push_back(message(*l));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "sessions: 40 ports of the last run held for up to 20 s, for the answers "
                        "still due to them"),
              lines.end())
        << ::testing::PrintToString(lines);
  });
  if (why) GTEST_SKIP() << "no network namespace here: " << *why;
}

// The same at the relay's own timings and the default port range, with a
// descriptor limit of 2,000: 40 clients ask, the target answers 8 s later;
// meanwhile 2,400 new clients come in 6 s, more than the room holds, so the
// waiting clients' sessions give way (after 5 s idle) before the answers
// come. None reaches another client, and each is delivered or counted.
TEST(AnswersTest, ALateAnswerReachesOnlyItsOwnClientAtDefaultSizes) {
  if (!raiseOwnDescriptorLimit(4000)) GTEST_SKIP() << "needs 4,000 descriptors";
  LateTarget target(8000ms);
  const uint16_t metricsPort = freePort();
  auto relay = startRelay("127.0.0.1", target.addr(), {.nofile = 2000},
                          {{"FERNGATE_METRICS", "127.0.0.1:" + std::to_string(metricsPort)}});
  const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(relay.port));
  std::vector<std::unique_ptr<UdpPeer>> clients;
  std::vector<std::string> asked;
  auto ask = [&](const std::string& host, const std::string& what) {
    clients.push_back(std::make_unique<UdpPeer>(host));
    clients.back()->sendTo(to, what);
    asked.push_back(what);
  };
  for (int i = 0; i < 40; ++i) ask("127.0.0.2", "waiting " + std::to_string(i));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2400; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t{i} * 6'000'000 / 2400));
    ask("127.0.0." + std::to_string(3 + i / 1000), "new " + std::to_string(i));
  }
  auto late = [&] {
    return metricSample(scrape(metricsPort),
                        R"(ferngate_datagrams_dropped_total{reason="late_answer"})");
  };
  size_t own = 0, others = 0;
  // The last answers are due 8 s after the last question.
  const auto until = std::chrono::steady_clock::now() + 9s;
  while (std::chrono::steady_clock::now() < until ||
         own + static_cast<size_t>(std::max<int64_t>(0, late())) < target.answered()) {
    if (std::chrono::steady_clock::now() > until + 5s) break;
    for (size_t c = 0; c < clients.size(); ++c) {
      while (auto got = clients[c]->recv(0ms)) {
        if (got->payload == asked[c]) {
          ++own;
        } else {
          ++others;
          ADD_FAILURE() << "\"" << got->payload << "\" reached the client that asked \"" << asked[c]
                        << "\"";
        }
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(others, 0u);
  EXPECT_EQ(own + static_cast<size_t>(late()), target.answered())
      << own << " delivered, " << late() << " counted late";
  std::cout << "default sizes: " << own << " answers delivered, " << late()
            << " late answers dropped, of " << target.answered() << "\n";
}

// Datagrams whose source is a subnet's broadcast address, the limited
// broadcast, multicast or the unspecified address: an answer would go to
// every host of a link, or to none; and one over IPv6 from an IPv4-mapped
// address. None gets a session, and each is counted; a unicast source of
// the same subnet is served.
TEST(AnswersTest, NoSessionForASourceThatIsNotOneHost) {
  bool raw = true;
  auto why = inNewNamespace([&] {
    ASSERT_EQ(std::system("ip addr add 192.0.2.1/24 brd + dev lo"), 0);
    EchoTarget target;
    InProcessRelay relay(target.addr(), {.shards = 2}, ":0");
    const uint16_t port = relay.addr().port();
    const std::string p = ":" + std::to_string(port);
    const struct {
      const char* from;
      const char* to;
    } cases[] = {
        {"192.0.2.255:7000", "192.0.2.1"},      // the subnet's broadcast address
        {"255.255.255.255:7000", "192.0.2.1"},  // the limited broadcast
        {"224.0.0.1:7000", "192.0.2.1"},        // multicast
        {"[::]:7000", "[::1]"},                 // unspecified
        // IPv4 in IPv6's clothes: over IPv6, from an IPv4-mapped address,
        // which the answer would reach over IPv4, past the IPv4 source
        // checks that the datagram never met.
        {"[::ffff:192.0.2.7]:7000", "[::1]"},
    };
    for (const auto& c : cases) {
      const int64_t before = dropped(relay, "not_a_host");
      if (!sendRaw(literal(c.from), literal(c.to + p), "who?")) {
        raw = false;
        return;
      }
      EXPECT_TRUE(eventually([&] { return dropped(relay, "not_a_host") == before + 1; }))
          << "from " << c.from << ": not counted";
    }
    ASSERT_TRUE(sendRaw(literal("192.0.2.7:7000"), literal("192.0.2.1" + p), "one host"));
    ASSERT_TRUE(eventually([&] { return target.echoed() == 1; }));
    EXPECT_EQ(relay.sessionCount(), 1u);
    EXPECT_EQ(dropped(relay, "not_a_host"), static_cast<int64_t>(std::size(cases)));
  });
  if (why) GTEST_SKIP() << "no network namespace here: " << *why;
  if (!raw) GTEST_SKIP() << "no raw sockets here (CAP_NET_RAW)";
}

// An address added at run time makes its subnet's broadcast address one
// that no session may serve: the relay hears of the change at once, lets go
// a session already made for that source, and makes none for the new
// subnet's broadcast address sent from a moment after the change.
TEST(AnswersTest, ABroadcastAddressAddedAtRunTimeIsServedNoLonger) {
  bool raw = true;
  auto why = inNewNamespace([&] {
    EchoTarget target;
    InProcessRelay relay(target.addr(), {.shards = 1}, ":0");
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(relay.addr().port()));
    if (!sendRaw(literal("10.60.0.255:7000"), to, "not yet a broadcast address")) {
      raw = false;
      return;
    }
    ASSERT_TRUE(eventually([&] { return relay.sessionCount() == 1; }));
    ASSERT_EQ(std::system("ip addr add 10.60.0.1/24 brd + dev lo"), 0);
    EXPECT_TRUE(eventually([&] { return relay.sessionCount() == 0; }))
        << "the session of 10.60.0.255 outlived the address that made it a broadcast one";
    ASSERT_EQ(std::system("ip addr add 10.70.0.1/24 brd + dev lo"), 0);
    ASSERT_TRUE(sendRaw(literal("10.70.0.255:7000"), to, "a broadcast address now"));
    EXPECT_TRUE(eventually([&] { return dropped(relay, "not_a_host") == 1; }));
    EXPECT_EQ(relay.sessionCount(), 0u);
  });
  if (why) GTEST_SKIP() << "no network namespace here: " << *why;
  if (!raw) GTEST_SKIP() << "no raw sockets here (CAP_NET_RAW)";
}

// The kernel files a wildcard listener and the sockets bound to the
// wildcard on ports of the same low bits in one chain of its table, and a
// socket that connect() moves out of that chain hides the listener from a
// lookup at that moment: the client is answered with ICMP port unreachable.
// No session takes such a port. Here the port range holds three ports, the
// middle one in the listener's chain: two sessions fit, on the other two,
// at every start (the system picks among the three at random).
TEST(AnswersTest, NoSessionOnAPortOfTheListenersChain) {
  auto why = inNewNamespace([&] {
    long entries = 0;
    std::ifstream("/proc/sys/net/ipv4/udp_hash_entries") >> entries;
    if (entries == 0) GTEST_SKIP() << "no /proc/sys/net/ipv4/udp_hash_entries";
    const uint32_t mask = static_cast<uint32_t>(entries < 0 ? -entries : entries) - 1;
    constexpr uint16_t kListen = 5355;
    uint32_t chained = (40000 & ~mask) | (kListen & mask);
    if (chained < 32768) chained += mask + 1;
    ASSERT_LT(chained, 65535u);
    // The target and the clients take their ports elsewhere.
    setPortRange("20000 20099");
    EchoTarget target("127.0.0.1", true);
    constexpr int kStarts = 8;
    std::vector<std::unique_ptr<UdpPeer>> clients;
    for (int i = 0; i < 3 * kStarts; ++i) clients.push_back(std::make_unique<UdpPeer>());
    setPortRange((std::to_string(chained - 1) + " " + std::to_string(chained + 1)).c_str());
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(kListen));
    for (int start = 0; start < kStarts; ++start) {
      InProcessRelay relay(target.addr(), {.shards = 1}, ":" + std::to_string(kListen));
      ASSERT_EQ(metricSample(relay.metrics(), "ferngate_sessions_room"), 2);
      for (int c = 0; c < 2; ++c) {
        UdpPeer& client = *clients[3 * start + c];
        client.sendTo(to, "served");
        ASSERT_TRUE(client.recv()) << "a client the room holds was not answered";
      }
      clients[3 * start + 2]->sendTo(to, "no room");
      EXPECT_TRUE(eventually([&] { return dropped(relay, "no_session") == 1; }));
    }
    for (const Datagram& d : target.received()) {
      EXPECT_NE(d.from.port(), chained)
          << "a session took the listener's chain's port: " << d.payload << " from "
          << d.from.toString();
    }
  });
  if (why) GTEST_SKIP() << "no network namespace here: " << *why;
}

// Which shard each of 400 sources is on, in a relay of four shards.
std::map<uint16_t, size_t> shardsOfSources(const EchoTarget& target) {
  InProcessRelay relay(target.addr(), {.shards = 4});
  std::map<uint16_t, size_t> shardOf;
  for (uint16_t port = 21000; port < 21400; ++port) {
    UdpPeer client("127.0.0.2", port);
    client.sendTo(relay.addr(), "which?");
    EXPECT_TRUE(client.recv());
    const auto shard = relay.shardOf(client.addr());
    EXPECT_TRUE(shard);
    shardOf[port] = shard.value_or(99);
  }
  return shardOf;
}

// Two starts map the same 400 sources to shards independently: about a
// quarter the same, as chance has it; and a model of the program that does
// not know the key does no better.
TEST(SteeringTest, EachStartKeysTheHashAfresh) {
  EchoTarget target;
  const auto first = shardsOfSources(target), second = shardsOfSources(target);
  size_t same = 0, predicted = 0;
  for (const auto& [port, shard] : first) {
    same += second.at(port) == shard;
    predicted +=
        net::steer(net::SteeringKey{}, literal("127.0.0.2:" + std::to_string(port)), 4) == shard;
  }
  // A quarter of 400 is 100, with a standard deviation of about 9.
  EXPECT_GT(same, 50u);
  EXPECT_LT(same, 150u) << "a second start put the sources where the first did";
  EXPECT_LT(predicted, 150u) << "a model without the key told the shards";
}

// One client whose datagrams carry a Destination Options header every
// other time is one session on one shard.
TEST(SteeringTest, ExtensionHeadersDoNotMoveAClient) {
  bool raw = true;
  auto why = inNewNamespace([&] {
    EchoTarget target("::1", true);
    InProcessRelay relay(target.addr(), {.shards = 4}, "[::1]:0");
    for (uint16_t port = 22000; port < 22016; ++port) {
      for (int i = 0; i < 6; ++i) {
        const net::UdpAddr from = literal("[::1]:" + std::to_string(port));
        if (!sendRaw(from, relay.addr(), std::to_string(port), {.destOptions = i % 2 == 1})) {
          raw = false;
          return;
        }
      }
    }
    ASSERT_TRUE(eventually([&] { return target.echoed() == 16 * 6; }))
        << target.echoed() << " of " << 16 * 6 << " arrived";
    std::map<std::string, std::set<uint16_t>> upstreamPorts;
    for (const auto& d : target.received()) upstreamPorts[d.payload].insert(d.from.port());
    for (const auto& [client, ports] : upstreamPorts) {
      EXPECT_EQ(ports.size(), 1u) << "client " << client << " had " << ports.size() << " sessions";
    }
    EXPECT_EQ(relay.sessionCount(), 16u);
  });
  if (why) GTEST_SKIP() << "no network namespace here: " << *why;
  if (!raw) GTEST_SKIP() << "no raw sockets here (CAP_NET_RAW)";
}

// 64 clients send without pause while the relay starts, three times: each
// client reaches the target from one upstream port, in the order it sent.
TEST(SteeringTest, EveryClientKeepsOneSessionThroughTheStart) {
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(testing::Message() << "start " << start);
    EchoTarget target("127.0.0.1", true);
    const uint16_t port = freePort();
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(port));
    std::vector<std::unique_ptr<UdpPeer>> clients;
    for (int i = 0; i < 64; ++i) clients.push_back(std::make_unique<UdpPeer>("127.0.0.2"));
    std::atomic<bool> sending{true};
    std::jthread sender([&] {
      for (int n = 0; sending.load(); ++n) {
        for (size_t i = 0; i < clients.size(); ++i) {
          clients[i]->sendTo(to, std::to_string(i) + " " + std::to_string(n));
        }
        std::this_thread::sleep_for(100us);
      }
    });
    {
      RelayProcess relay(
          {{"FERNGATE_TARGET", target.addr().toString()}, {"FERNGATE_PORT", to.toString()}});
      ASSERT_TRUE(eventually([&] { return relay.serving(port); }));
      std::this_thread::sleep_for(100ms);
      sending = false;
      sender.join();
      // Everything sent has arrived once the relay's queues are empty.
      ASSERT_TRUE(eventually([&] { return receiveQueued(port).value_or(0) == 0; }));
      std::this_thread::sleep_for(100ms);
    }
    std::map<int, std::set<uint16_t>> upstream;
    std::map<int, int> last;
    size_t outOfOrder = 0;
    for (const auto& d : target.received()) {
      const int client = std::stoi(d.payload), n = std::stoi(d.payload.substr(d.payload.find(' ')));
      upstream[client].insert(d.from.port());
      if (last.contains(client) && n <= last[client]) ++outOfOrder;
      last[client] = n;
    }
    size_t twice = 0;
    for (const auto& [client, ports] : upstream) twice += ports.size() > 1;
    EXPECT_EQ(twice, 0u) << "clients that reached the target from two ports";
    EXPECT_EQ(outOfOrder, 0u) << "datagrams that reached the target out of order";
    EXPECT_EQ(upstream.size(), clients.size());
  }
}

// A socket of another process of the same user can join the relay's group
// with SO_REUSEPORT (and, with a program of its own, take clients): the
// relay says so in a line at its next sweep, and again when it is gone.
TEST(SteeringTest, ASocketThatJoinsTheGroupIsNamed) {
  EchoTarget target;
  const uint16_t port = freePort();
  const std::string at = "127.0.0.1:" + std::to_string(port);
  RelayProcess relay({{"FERNGATE_TARGET", target.addr().toString()},
                      {"FERNGATE_PORT", at},
                      {"FERNGATE_TEST_SWEEP_MS", "50"},
                      {"FERNGATE_TEST_IDLE_MS", "60000"},
                      {"FERNGATE_TEST_SHARDS", "2"}},
                     {.binary = FERNGATE_TESTRELAY_BIN});
  ASSERT_TRUE(relay.line());  // the start line
  ASSERT_TRUE(eventually([&] { return relay.serving(port); }));
  auto nextMessage = [&] {
    auto l = relay.line(5000ms);
    return l ? message(*l) : std::string("(no line)");
  };
  {
    net::UniqueFd outsider(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ASSERT_EQ(::setsockopt(outsider.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    const net::UdpAddr addr = literal(at);
    ASSERT_EQ(::bind(outsider.get(), addr.sockaddrPtr(), addr.sockaddrLen()), 0)
        << std::strerror(errno);
    EXPECT_EQ(nextMessage(),
              "listen udp " + at + ": 1 socket of another process joined the address");
  }
  EXPECT_EQ(nextMessage(), "listen udp " + at + ": no other socket on the address any more");
}

}  // namespace
}  // namespace ferngate::test
