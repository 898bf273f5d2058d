// A full room of sessions kept across a crash: thousands of sockets in many
// messages, written as the sessions came and merged into full messages
// meanwhile.
#include <signal.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace ferngate::test {
namespace {

TEST(KeepLoadTest, AFullRoomOfSessionsOutlivesACrash) {
  std::vector<int> cpus = allowedCpus();
  cpus.resize(std::min<size_t>(cpus.size(), 2));
  EchoTarget target("127.0.0.1", true);
  ServiceStore store;
  const uint16_t port = freePort();
  const net::UdpAddr relayAddr = literal("127.0.0.1:" + std::to_string(port));
  const std::map<std::string, std::string> env = {
      {"FERNGATE_TARGET", target.addr().toString()},
      {"FERNGATE_PORT", relayAddr.toString()},
      {"FERNGATE_METRICS", "127.0.0.1:" + std::to_string(freePort())},
      {"NOTIFY_SOCKET", store.path()}};
  const uint16_t metricsPort =
      static_cast<uint16_t>(std::stoi(env.at("FERNGATE_METRICS").substr(10)));
  // A room of about 3,000: many messages of sockets for each shard, and a
  // client socket here for each session.
  if (!raiseOwnDescriptorLimit(4300)) GTEST_SKIP() << "needs 4,300 descriptors";
  const RelayLimits limits{.nofile = 3500, .cpus = cpus};
  auto first = std::make_unique<RelayProcess>(env, limits);
  ASSERT_TRUE(store.awaitReady()) << "no READY=1 from the first relay";
  const int64_t room = metricSample(scrape(metricsPort), "ferngate_sessions_room_left");
  ASSERT_GT(room, 2000);

  std::vector<UdpPeer> clients;
  for (int64_t i = 0; i < room; ++i) {
    clients.push_back(UdpPeer::connected(relayAddr));
    clients.back().send(std::to_string(i) + " before");
    // A few at a time in flight, so that no queue overflows.
    if (i % 32 == 31 || i + 1 == room) {
      for (int64_t k = i - i % 32; k <= i; ++k) ASSERT_TRUE(clients[k].recv()) << "client " << k;
    }
  }
  EXPECT_EQ(metricSample(scrape(metricsPort), "ferngate_sessions_room_left"), 0);
  std::map<int64_t, uint16_t> upstream;
  for (const auto& d : target.received()) upstream[std::stoll(d.payload)] = d.from.port();
  ASSERT_EQ(static_cast<int64_t>(upstream.size()), room);

  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  ASSERT_EQ(first->killedBy(), SIGKILL);
  first.reset();
  store.drain();
  RelayProcess second(env, RelayLimits{.nofile = 3500, .cpus = cpus, .stored = store.handOver()});
  ASSERT_TRUE(store.awaitReady()) << "no READY=1 from the second relay";
  size_t answered = 0;
  for (int64_t i = 0; i < room; ++i) {
    clients[i].send(std::to_string(i) + " after");
    if (i % 32 == 31 || i + 1 == room) {
      for (int64_t k = i - i % 32; k <= i; ++k) answered += clients[k].recv().has_value();
    }
  }
  EXPECT_EQ(answered, static_cast<size_t>(room));
  std::map<int64_t, std::set<uint16_t>> ports;
  for (const auto& d : target.received()) ports[std::stoll(d.payload)].insert(d.from.port());
  size_t moved = 0;
  for (int64_t i = 0; i < room; ++i) moved += ports[i] != std::set<uint16_t>{upstream[i]};
  EXPECT_EQ(moved, 0u) << "clients with another upstream port after the crash";
  EXPECT_EQ(metricSample(scrape(metricsPort), "ferngate_sessions_active"), room);
}

}  // namespace
}  // namespace ferngate::test
