// Sessions kept across a restart or a crash under a service manager: the
// relay stores its listening sockets and its sessions' sockets in the
// manager's file-descriptor store, and the next relay takes them back, so
// that every client keeps its upstream port and nothing is refused or lost.
#include <signal.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "in_process_relay.hpp"
#include "net/fd_passing.hpp"
#include "support.hpp"

namespace ferngate::test {
namespace {

struct RestartCase {
  const char* name;
  int signal;        // how the first relay ends
  size_t firstCpus;  // the CPUs of each relay
  size_t secondCpus;
  // The second relay's shards: one for each of its CPUs. Where it was
  // handed fewer listening sockets, it binds more into their group; where
  // more, what the sockets beyond those queued is relayed, and they are
  // closed.
  size_t shardsAfter;
};

class KeepTest : public ::testing::TestWithParam<RestartCase> {};

// A relay on `relayAddr` towards `target`, keeping its sessions in `store`.
std::map<std::string, std::string> keptEnv(const EchoTarget& target, const net::UdpAddr& relayAddr,
                                           const ServiceStore& store) {
  return {{"FERNGATE_TARGET", target.addr().toString()},
          {"FERNGATE_PORT", relayAddr.toString()},
          {"NOTIFY_SOCKET", store.path()}};
}

// 40 clients, each a socket of its own, as a resolver's or a game's. While
// no relay runs, each client sends once more and the target pushes once to
// each client's upstream port: after the restart every client has both,
// and every datagram went up through one upstream port for each client.
TEST_P(KeepTest, EveryClientKeepsItsUpstreamPort) {
  const RestartCase& c = GetParam();
  const std::vector<int> cpus = allowedCpus();
  if (cpus.size() < std::max(c.firstCpus, c.secondCpus)) GTEST_SKIP() << "too few CPUs";
  EchoTarget target("127.0.0.1", true);
  ServiceStore store;
  const net::UdpAddr relayAddr = literal("127.0.0.1:" + std::to_string(freePort()));
  const auto env = keptEnv(target, relayAddr, store);
  auto first = std::make_unique<RelayProcess>(
      env, RelayLimits{.cpus = std::vector<int>(cpus.begin(), cpus.begin() + c.firstCpus)});
  ASSERT_TRUE(store.awaitReady()) << "no READY=1 from the first relay";

  constexpr int kClients = 40;
  std::vector<UdpPeer> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(UdpPeer::connected(relayAddr));
  auto roundTrip = [&](int i, const std::string& tag) {
    const std::string text = std::to_string(i) + " " + tag;
    clients[i].send(text);
    auto got = clients[i].recv();
    ASSERT_TRUE(got) << "client " << i << ": no answer to " << tag;
    EXPECT_EQ(got->payload, text);
  };
  for (int i = 0; i < kClients; ++i) roundTrip(i, "before");
  std::map<int, net::UdpAddr> upstream;  // each client's upstream address
  for (const auto& d : target.received()) upstream[std::stoi(d.payload)] = d.from;
  ASSERT_EQ(upstream.size(), size_t{kClients});

  ASSERT_EQ(::kill(first->pid(), c.signal), 0);
  ASSERT_EQ(first->killedBy(), c.signal);
  for (int i = 0; i < kClients; ++i) clients[i].send(std::to_string(i) + " meanwhile");
  for (const auto& [i, up] : upstream) target.sendFrom(up, std::to_string(i) + " pushed");
  store.drain();

  RelayProcess second(
      env, RelayLimits{.cpus = std::vector<int>(cpus.begin(), cpus.begin() + c.secondCpus),
                       .stored = store.handOver()});
  ASSERT_TRUE(store.awaitReady()) << "no READY=1 from the second relay";
  for (int i = 0; i < kClients; ++i) {
    std::set<std::string> got,
        want = {std::to_string(i) + " meanwhile", std::to_string(i) + " pushed"};
    for (size_t k = 0; k < want.size(); ++k) {
      if (auto d = clients[i].recv()) got.insert(d->payload);
    }
    EXPECT_EQ(got, want) << "client " << i;
  }
  for (int i = 0; i < kClients; ++i) roundTrip(i, "after");
  std::map<int, std::set<uint16_t>> ports;
  for (const auto& d : target.received()) ports[std::stoi(d.payload)].insert(d.from.port());
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(ports[i], std::set<uint16_t>{upstream[i].port()}) << "client " << i;
  }
  std::vector<std::string> lines;
  for (auto line = second.line(); line; line = second.line(300ms)) lines.push_back(message(*line));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "sessions: 40 taken back from the last run"),
            lines.end())
      << ::testing::PrintToString(lines);
  // What the first relay stored for its sessions is forgotten: the book,
  // the second relay's steering key and its four queues for each shard
  // remain.
  store.drain();
  EXPECT_EQ(store.count("sessions-steering"), 1u);
  EXPECT_EQ(store.count("sessions-"), 2 + 4 * c.shardsAfter);
  EXPECT_EQ(store.count("listen-"), c.shardsAfter);
}

INSTANTIATE_TEST_SUITE_P(Restarts, KeepTest,
                         ::testing::Values(RestartCase{"Crash", SIGKILL, 1, 1, 1},
                                           RestartCase{"Stop", SIGTERM, 1, 1, 1},
                                           // A new steering key: clients move between shards.
                                           RestartCase{"CrashOnTwoShards", SIGKILL, 2, 2, 2},
                                           RestartCase{"MoreCpusAfter", SIGKILL, 1, 2, 2},
                                           RestartCase{"MoreShardsAfter", SIGTERM, 2, 3, 3},
                                           RestartCase{"FewerCpusAfter", SIGKILL, 2, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client's datagrams go up in the order it sent them through crashes:
// the next relay, on as many sockets, keeps the group's steering key, so
// what a client sent before a crash waits in the same queue as what it
// sends after, and goes up first.
TEST(KeepOrderTest, EachClientsDatagramsGoUpInOrderThroughCrashes) {
  const std::vector<int> cpus = allowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "too few CPUs";
  EchoTarget target("127.0.0.1", true);
  ServiceStore store;
  const net::UdpAddr relayAddr = literal("127.0.0.1:" + std::to_string(freePort()));
  const auto env = keptEnv(target, relayAddr, store);
  const std::vector<int> two(cpus.begin(), cpus.begin() + 2);
  auto relay = std::make_unique<RelayProcess>(env, RelayLimits{.cpus = two});
  ASSERT_TRUE(store.awaitReady()) << "no READY=1 from the first relay";

  constexpr int kClients = 40;
  std::vector<UdpPeer> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(UdpPeer::connected(relayAddr));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
      for (int i = 0; i < kClients; ++i) {
        clients[i].send(std::to_string(i) + " " + std::to_string(seq));
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int crash = 0; crash < 3; ++crash) {
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(relay->pid(), SIGKILL), 0);
    ASSERT_EQ(relay->killedBy(), SIGKILL);
    store.drain();
    relay =
        std::make_unique<RelayProcess>(env, RelayLimits{.cpus = two, .stored = store.handOver()});
    ASSERT_TRUE(store.awaitReady()) << "no READY=1 after crash " << crash;
  }
  std::this_thread::sleep_for(300ms);
  stop.store(true, std::memory_order_relaxed);
  sender.join();
  // Each client's last word: once it is up, so is all it sent before.
  for (int i = 0; i < kClients; ++i) clients[i].send(std::to_string(i) + " -1");
  auto ends = [&] {
    size_t n = 0;
    for (const auto& d : target.received()) n += d.payload.ends_with(" -1");
    return n;
  };
  ASSERT_TRUE(eventually([&] { return ends() == kClients; })) << "not every client's end came";

  std::map<int, long> last;
  std::map<int, size_t> behind;  // datagrams that came after a later one of their client
  size_t got = 0;
  for (const auto& d : target.received()) {
    const size_t space = d.payload.find(' ');
    const int client = std::stoi(d.payload.substr(0, space));
    const long seq = std::stol(d.payload.substr(space + 1));
    if (seq < 0) continue;
    ++got;
    if (auto it = last.find(client); it != last.end() && seq <= it->second) {
      ++behind[client];
    } else {
      last[client] = seq;
    }
  }
  EXPECT_GT(got, 0u);
  EXPECT_TRUE(behind.empty()) << ::testing::PrintToString(behind) << " of " << got;
}

// How the target is shown its clients is part of what a kept session is:
// kept under the same FERNGATE_CLIENT_ADDRESS, a session serves on with its
// upstream port and its header; under another, none is taken back, with a
// line, and the client's next datagram goes up as the new setting says.
TEST(KeepModeTest, ASessionIsTakenBackOnlyUnderTheSameClientAddressSetting) {
  static const std::string signature("\r\n\r\n\0\r\nQUIT\n", 12);
  const struct {
    const char* before;
    const char* after;
    bool kept;
  } cases[] = {{"proxy-v2", "proxy-v2", true}, {"proxy-v2", "", false}, {"", "proxy-v2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.before + "' then '" + c.after + "'");
    EchoTarget target("127.0.0.1", true);
    ServiceStore store;
    const net::UdpAddr relayAddr = literal("127.0.0.1:" + std::to_string(freePort()));
    auto env = [&](const char* shown) {
      return std::map<std::string, std::string>{{"FERNGATE_TARGET", target.addr().toString()},
                                                {"FERNGATE_PORT", relayAddr.toString()},
                                                {"FERNGATE_CLIENT_ADDRESS", shown},
                                                {"NOTIFY_SOCKET", store.path()}};
    };
    const RelayLimits one{.cpus = {allowedCpus().front()}};
    auto first = std::make_unique<RelayProcess>(env(c.before), one);
    ASSERT_TRUE(store.awaitReady());
    UdpPeer client = UdpPeer::connected(relayAddr);
    client.send("before");
    ASSERT_TRUE(client.recv());
    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
    ASSERT_EQ(first->killedBy(), SIGTERM);
    store.drain();
    RelayLimits limits = one;
    limits.stored = store.handOver();
    RelayProcess second(env(c.after), limits);
    ASSERT_TRUE(store.awaitReady());
    client.send("after");
    ASSERT_TRUE(client.recv());
    const auto got = target.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].from.port() == got[0].from.port(), c.kept) << "the upstream port";
    EXPECT_EQ(got[1].payload.starts_with(signature), *c.after != '\0') << "the header";
    EXPECT_TRUE(got[1].payload.ends_with("after"));
    std::vector<std::string> lines;
    for (auto line = second.line(); line; line = second.line(300ms)) {
      lines.push_back(message(*line));
    }
    const std::string notTaken =
        std::string(
            "sessions: not taking back the sessions handed over: its relay showed the "
            "target its clients ") +
        (*c.before ? "by FERNGATE_CLIENT_ADDRESS=" + std::string(c.before) : "not at all");
    EXPECT_EQ(std::find(lines.begin(), lines.end(), notTaken) != lines.end(), !c.kept)
        << ::testing::PrintToString(lines);
  }
}

// A restart under other settings lets go of the sessions that no longer
// fit, with a count by cause and one line, and leaves nothing of the
// earlier relay in the store: a second restart with nothing changed takes
// back every session that the first one made.
TEST(KeepSettingsTest, WhatIsNotTakenBackIsCountedNamedAndGoneFromTheStore) {
  EchoTarget oldTarget("127.0.0.1", true), newTarget("127.0.0.1", true);
  const net::UdpAddr oldAddr = literal("127.0.0.1:" + std::to_string(freePort()));
  const net::UdpAddr newAddr = literal("127.0.0.1:" + std::to_string(freePort()));
  const struct {
    const char* change;
    net::UdpAddr firstAddr;
    const EchoTarget* firstTarget;
    const char* cause;
    const char* words;
  } cases[] = {
      {"the listen address", oldAddr, &newTarget, "listen_address", "of another listen address"},
      {"the target", newAddr, &oldTarget, "target", "towards another target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    ServiceStore store;
    const uint16_t metricsPort = freePort();
    auto env = [&](const net::UdpAddr& at, const EchoTarget& to) {
      return std::map<std::string, std::string>{
          {"FERNGATE_TARGET", to.addr().toString()},
          {"FERNGATE_PORT", at.toString()},
          {"FERNGATE_METRICS", "127.0.0.1:" + std::to_string(metricsPort)},
          {"NOTIFY_SOCKET", store.path()}};
    };
    const RelayLimits one{.cpus = {allowedCpus().front()}};
    // Stops `relay` as a service manager does, and starts the next one with
    // what the store kept.
    auto restart = [&](std::unique_ptr<RelayProcess>& relay, const net::UdpAddr& at,
                       const EchoTarget& to) {
      ASSERT_EQ(::kill(relay->pid(), SIGTERM), 0);
      ASSERT_EQ(relay->killedBy(), SIGTERM);
      store.drain();
      RelayLimits limits = one;
      limits.stored = store.handOver();
      relay = std::make_unique<RelayProcess>(env(at, to), limits);
      ASSERT_TRUE(store.awaitReady());
    };
    auto sessionLines = [](RelayProcess& relay) {
      std::vector<std::string> lines;
      for (auto line = relay.line(); line; line = relay.line(300ms)) {
        if (message(*line).starts_with("sessions: ")) lines.push_back(message(*line));
      }
      return lines;
    };
    auto relay = std::make_unique<RelayProcess>(env(c.firstAddr, *c.firstTarget), one);
    ASSERT_TRUE(store.awaitReady());
    std::vector<UdpPeer> before;
    for (int i = 0; i < 3; ++i) {
      before.push_back(UdpPeer::connected(c.firstAddr));
      before.back().send("before");
      ASSERT_TRUE(before.back().recv());
    }
    ASSERT_NO_FATAL_FAILURE(restart(relay, newAddr, newTarget));
    // The sessions come back while the relay serves; the line says when
    // they have, and what was let go.
    std::vector<std::string> said = sessionLines(*relay);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(),
              "sessions: 0 taken back from the last run, 3 let go: 3 " + std::string(c.words));
    store.drain();
    EXPECT_EQ(store.count("sessions-book"), 1u) << "the earlier relay's book is still stored";
    EXPECT_EQ(store.count("listen-"), 1u);
    EXPECT_EQ(store.count("sessions-"), 6u) << "the earlier relay's queues are still stored";
    const std::string text = scrape(metricsPort);
    EXPECT_EQ(metricSample(
                  text, "ferngate_sessions_let_go_total{cause=\"" + std::string(c.cause) + "\"}"),
              3)
        << text;
    EXPECT_EQ(metricSample(text, "ferngate_sessions_taken_back_total"), 0);
    const std::string tag = std::string(c.cause) + " after ";
    UdpPeer after = UdpPeer::connected(newAddr);
    after.send(tag + "1");
    ASSERT_TRUE(after.recv());
    // Nothing changed this time: the session made after the change serves
    // on through the same upstream port.
    ASSERT_NO_FATAL_FAILURE(restart(relay, newAddr, newTarget));
    after.send(tag + "2");
    ASSERT_TRUE(after.recv());
    std::set<uint16_t> upstream;
    for (const auto& d : newTarget.received()) {
      if (d.payload.starts_with(tag)) upstream.insert(d.from.port());
    }
    EXPECT_EQ(upstream.size(), 1u) << "the second restart did not take the session back";
    EXPECT_EQ(sessionLines(*relay),
              std::vector<std::string>{"sessions: 1 taken back from the last run"});
    EXPECT_EQ(metricSample(scrape(metricsPort), "ferngate_sessions_taken_back_total"), 1);
  }
}

// A session closed for good leaves the queues at the next rewrite, and only
// then is its port free and its room back: the queued copy of its socket
// held both until then.
TEST(KeepQueueTest, AClosedSessionLeavesTheQueuesAndFreesItsPort) {
  EchoTarget target;
  std::vector<net::UniqueFd> kept;
  udpproxy::Client::Store store{
      .keep = [&](const std::string&, int fd) { kept.emplace_back(::dup(fd)); },
      .forget = [](const std::string&) {}};
  InProcessRelay relay(target.addr(),
                       {.sweepPeriod = 100ms, .idleLimit = 100ms, .retireFor = 100ms},
                       "127.0.0.1:0", store);
  UdpPeer client;
  client.sendTo(relay.addr(), "hi");
  ASSERT_TRUE(client.recv());
  auto session = relay.find(client.addr());
  ASSERT_TRUE(session);
  const uint16_t upstream = session->serverConn.localAddr().port();
  session.reset();
  ASSERT_TRUE(portBound(upstream));
  // Swept after 100 ms idle, closed 100 ms later, let go at the tick after.
  EXPECT_TRUE(eventually([&] { return !portBound(upstream); }, 10s))
      << "the closed session's socket is still held";
  EXPECT_TRUE(eventually(
      [&] {
        return metricSample(relay.metrics(), "ferngate_sessions_room_left") ==
               metricSample(relay.metrics(), "ferngate_sessions_room");
      },
      5s))
      << relay.metrics();
}

// A relay that keeps its sessions and is destroyed (its process going on)
// leaves the stored copies of their sockets whole: the next process sends
// on one and the target hears it from the same port.
TEST(KeepQueueTest, ARelayDestroyedLeavesItsKeptSocketsWhole) {
  EchoTarget target("127.0.0.1", true);
  std::vector<std::pair<std::string, net::UniqueFd>> kept;
  udpproxy::Client::Store store{
      .keep = [&](const std::string& name,
                  int fd) { kept.emplace_back(name, net::UniqueFd(::dup(fd))); },
      .forget = [](const std::string&) {}};
  uint16_t upstream = 0;
  {
    InProcessRelay relay(target.addr(), {}, "127.0.0.1:0", store);
    UdpPeer client;
    client.sendTo(relay.addr(), "hi");
    ASSERT_TRUE(client.recv());
    auto session = relay.find(client.addr());
    ASSERT_TRUE(session);
    upstream = session->serverConn.localAddr().port();
  }
  // The session's socket, as the next process reads it from the queues.
  net::UniqueFd socket;
  for (auto& [name, queue] : kept) {
    if (!name.ends_with("-out")) continue;
    std::array<std::byte, 16> data;
    for (;;) {
      auto message = net::peekFds(queue.get(), data);
      if (!message || !*message) break;
      for (auto& fd : (*message)->fds) {
        auto local = net::UdpSocket::boundAddress(fd.get());
        if (local && local->port() == upstream) socket = std::move(fd);
      }
      if (auto dropped = net::dropHead(queue.get()); !dropped || !*dropped) break;
    }
  }
  ASSERT_TRUE(socket) << "no stored copy of the session's socket";
  ASSERT_EQ(::send(socket.get(), "again", 5, 0), 5) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] {
    for (const auto& d : target.received()) {
      if (d.payload == "again" && d.from.port() == upstream) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace ferngate::test
