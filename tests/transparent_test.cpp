// FERNGATE_CLIENT_ADDRESS=transparent across three network namespaces of
// the test's own: clients (C), the relay's host (R) and the target's (T),
// joined by veth pairs, R routing the target's answers to the clients'
// addresses to its own sockets as contrib/transparent sets it up. The
// target sees every client's own address and port, each client gets its
// own answers, and what the relay cannot do is said: a fatal line without
// the capability or the route, a counted drop for a client address that a
// socket of R holds. Needs root (namespaces, nft); skipped without it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"

#ifndef FERNGATE_SOURCE_DIR
#error "FERNGATE_SOURCE_DIR must name the source tree"
#endif

namespace ferngate::test {
namespace {

constexpr uint16_t kPort = 5500;

class TransparentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: namespaces, nft";
    if (!sh("command -v ip") || !sh("command -v nft")) {
      GTEST_SKIP() << "needs iproute2 and nftables";
    }
    const std::string tag = "fgt" + std::to_string(::getpid());
    c = std::make_unique<Netns>(tag + "c");
    r = std::make_unique<Netns>(tag + "r");
    t = std::make_unique<Netns>(tag + "t");
    if (!c->ok() || !r->ok() || !t->ok())
      GTEST_SKIP() << "no network namespace to set up here (ip netns, CAP_NET_ADMIN)";
    ASSERT_TRUE(sh("ip link add r0 netns " + r->id() + " type veth peer name c0 netns " + c->id()));
    ASSERT_TRUE(sh("ip link add r1 netns " + r->id() + " type veth peer name t0 netns " + t->id()));
    ASSERT_TRUE(c->exec(
        "ip link set lo up && ip addr add 10.203.0.2/24 dev c0 && ip addr add 10.203.0.3/24 dev c0 "
        "&& ip link set c0 up && ip route add default via 10.203.0.1"));
    ASSERT_TRUE(
        r->exec("ip link set lo up && ip addr add 10.203.0.1/24 dev r0 && ip link set r0 up && "
                "ip addr add 10.204.0.1/24 dev r1 && ip link set r1 up"));
    // The target answers the clients' own addresses, through R.
    ASSERT_TRUE(
        t->exec("ip link set lo up && ip addr add 10.204.0.2/24 dev t0 && ip link set t0 up && "
                "ip route add default via 10.204.0.1"));
    t->run([&] { target = std::make_unique<EchoTarget>("10.204.0.2", /*record=*/true); });
  }

  void TearDown() override {
    relay.reset();  // killed by its pid, before its namespace goes
    target.reset();
  }

  // R's return route, as the shipped recipe sets it.
  void route() {
    ASSERT_TRUE(r->exec(std::string(FERNGATE_SOURCE_DIR) + "/contrib/transparent/route.sh up"));
  }

  // The relay in R on ":kPort", transparent, serving its counts on R's
  // 127.0.0.1:7353; its first line.
  std::string start(RelayProcess::Limits limits = {}, std::map<std::string, std::string> env = {}) {
    env["FERNGATE_TARGET"] = target->addr().toString();
    env["FERNGATE_PORT"] = ":" + std::to_string(kPort);
    env["FERNGATE_METRICS"] = "127.0.0.1:7353";
    env["FERNGATE_CLIENT_ADDRESS"] = "transparent";
    r->run([&] { relay = std::make_unique<RelayProcess>(env, limits); });
    auto first = relay->line(20s);
    return first ? message(*first) : "(no line)";
  }

  // The relay's counts, scraped inside R.
  std::string counts() {
    std::string text;
    r->run([&] { text = scrape(7353); });
    return text;
  }

  std::unique_ptr<Netns> c, r, t;
  std::unique_ptr<EchoTarget> target;
  std::unique_ptr<RelayProcess> relay;
  const net::UdpAddr relayAddr = literal("10.203.0.1:" + std::to_string(kPort));
};

TEST_F(TransparentTest, TheTargetSeesEachClientItself) {
  route();
  ASSERT_EQ(start(), "ferngate initialized");
  std::vector<std::unique_ptr<UdpPeer>> clients;
  c->run([&] {
    for (const char* host : {"10.203.0.2", "10.203.0.3"}) {
      for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<UdpPeer>(host));
    }
  });
  ASSERT_TRUE(eventually(
      [&] {
        clients[0]->sendTo(relayAddr, "hello");
        return clients[0]->recv(100ms).has_value();
      },
      20s))
      << "the relay never answered";
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) {
      clients[i]->sendTo(relayAddr, "client " + std::to_string(i));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      auto got = clients[i]->recv(5s);
      ASSERT_TRUE(got) << "client " << i << " got no answer";
      EXPECT_EQ(got->payload, "client " + std::to_string(i)) << "another client's answer";
      EXPECT_EQ(got->from, relayAddr) << "answered from the address it sent to";
    }
  }
  // Each datagram reached the target from its client's own address and
  // port, never from R's.
  std::map<std::string, std::set<std::string>> sources;  // payload -> senders
  for (const auto& d : target->received()) sources[d.payload].insert(d.from.toString());
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(sources["client " + std::to_string(i)],
              std::set<std::string>{clients[i]->addr().toString()});
  }
}

// Sessions kept across a restart under a service manager stay their own
// clients' even where clients on two addresses share a port, and so a
// session's port: the target's answers after the restart, to each client's
// own address and port, reach that client and no other.
TEST_F(TransparentTest, KeptSessionsOfClientsThatShareAPortStayTheirOwn) {
  route();
  ServiceStore store;
  ASSERT_EQ(start({.cpus = {allowedCpus().front()}}, {{"NOTIFY_SOCKET", store.path()}}),
            "ferngate initialized");
  ASSERT_TRUE(store.awaitReady());
  std::unique_ptr<UdpPeer> a, b;
  c->run([&] {
    a = std::make_unique<UdpPeer>("10.203.0.2");
    b = std::make_unique<UdpPeer>("10.203.0.3", a->port());
  });
  for (auto* peer : {a.get(), b.get()}) {
    ASSERT_TRUE(eventually(
        [&] {
          peer->sendTo(relayAddr, "hello");
          return peer->recv(100ms).has_value();
        },
        20s))
        << "the relay never answered";
  }
  ASSERT_EQ(::kill(relay->pid(), SIGTERM), 0);
  ASSERT_EQ(relay->killedBy(), SIGTERM);
  store.drain();
  ASSERT_EQ(start({.cpus = {allowedCpus().front()}, .stored = store.handOver()},
                  {{"NOTIFY_SOCKET", store.path()}}),
            "ferngate initialized");
  ASSERT_TRUE(store.awaitReady());
  target->sendFrom(a->addr(), "pushed to a");
  target->sendFrom(b->addr(), "pushed to b");
  for (const auto& [peer, want] : {std::pair{a.get(), "pushed to a"}, {b.get(), "pushed to b"}}) {
    auto got = peer->recv(5s);
    ASSERT_TRUE(got) << want << ": nothing came";
    EXPECT_EQ(got->payload, want) << "another client's answer";
  }
  EXPECT_FALSE(a->recv(300ms)) << "a second answer";
  EXPECT_FALSE(b->recv(300ms)) << "a second answer";
}

// A client address that a socket of R holds (R's own wildcard socket on the
// client's port) cannot be a session's: the datagram is dropped, counted
// and logged, nothing is sent from R's address instead, and the other
// clients are served.
TEST_F(TransparentTest, AClientAddressTakenIsACountedDrop) {
  route();
  ASSERT_EQ(start(), "ferngate initialized");
  std::unique_ptr<UdpPeer> holder, taken, other;
  r->run([&] { holder = std::make_unique<UdpPeer>("0.0.0.0"); });
  c->run([&] {
    taken = std::make_unique<UdpPeer>("10.203.0.2", holder->port());
    other = std::make_unique<UdpPeer>("10.203.0.3");
  });
  ASSERT_TRUE(eventually(
      [&] {
        other->sendTo(relayAddr, "other");
        return other->recv(100ms).has_value();
      },
      20s))
      << "the relay never answered";
  taken->sendTo(relayAddr, "taken");
  EXPECT_FALSE(taken->recv(500ms)) << "answered through another address";
  other->sendTo(relayAddr, "other");
  EXPECT_TRUE(other->recv(5s)) << "the other client was not served";
  const std::string expected = "dial udp " + taken->addr().toString() + "->" +
                               target->addr().toString() + ": bind: address already in use";
  std::optional<std::string> line;
  while ((line = relay->line(5s)) && message(*line) != expected) {
  }
  EXPECT_TRUE(line) << "no line: " << expected;
  const std::string text = counts();
  EXPECT_EQ(metricSample(text, R"(ferngate_session_failures_total{cause="client_address"})"), 1);
  EXPECT_EQ(metricSample(text, R"(ferngate_datagrams_dropped_total{reason="no_session"})"), 1);
  for (const auto& d : target->received()) EXPECT_NE(d.payload, "taken");
}

// What the relay needs and lacks is a fatal line once it has read its
// settings, exit status 1: the return route, then the capability (as an
// unprivileged user).
TEST_F(TransparentTest, WhatItLacksIsFatalAtStart) {
  const auto fatal = [&](RelayProcess::Limits limits) {
    EXPECT_EQ(start(limits), "ferngate initialized");
    auto line = relay->line(20s);
    EXPECT_EQ(relay->wait(20s), 1);
    return line ? message(*line) : "(no line)";
  };
  const std::string listen = "listen udp :" + std::to_string(kPort) + ": transparent: ";
  EXPECT_EQ(fatal({}), listen +
                           "no route delivers the target's answers to the clients' addresses to "
                           "this host (ip route add local 0.0.0.0/0 dev lo table 100, and a rule "
                           "that selects it; see contrib/transparent)");
  route();
  EXPECT_EQ(fatal({.user = 65534}),
            listen +
                "setsockopt: operation not permitted (binding a session to its client's address "
                "needs CAP_NET_ADMIN)");
}

}  // namespace
}  // namespace ferngate::test
