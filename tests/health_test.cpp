// What a balancer's health check reads (GET /health, Client::Healthy):
// serving once every shard's two threads run, not while one is held up, nor
// before the relay serves, nor while it drains; and a drain, which serves on
// and is over once nothing has been relayed for its idle time.
#include <gtest/gtest.h>

#include "in_process_relay.hpp"
#include "support.hpp"

namespace ferngate::test {
namespace {

using udpproxy::Client;

Client::Health healthNow(const Client& c) {
  return c.Healthy(monotonicNow());
}

TEST(HealthTest, ServesOnlyWhileEveryShardsThreadsRun) {
  {
    auto unstarted = ClientPeer::make("127.0.0.1:0", "127.0.0.1:9", {.shards = 2});
    ASSERT_TRUE(unstarted);
    EXPECT_FALSE(healthNow(**unstarted).serving);
    EXPECT_EQ(healthNow(**unstarted).text, "starting");
  }
  EchoTarget target;
  InProcessRelay relay(target.addr(), {.shards = 2});
  ASSERT_TRUE(eventually([&] { return healthNow(relay.client()).serving; }, 10s))
      << healthNow(relay.client()).text;
  EXPECT_TRUE(healthNow(relay.client()).text.starts_with("serving: 2 shards, 0 sessions, "))
      << healthNow(relay.client()).text;
  {
    auto held = relay.hold(1);
    EXPECT_TRUE(eventually([&] { return !healthNow(relay.client()).serving; }, 10s));
    EXPECT_TRUE(healthNow(relay.client()).text.starts_with("shard 1's thread has not run for "))
        << healthNow(relay.client()).text;
  }
  EXPECT_TRUE(eventually([&] { return healthNow(relay.client()).serving; }, 10s))
      << healthNow(relay.client()).text;
}

TEST(HealthTest, ADrainSaysSoServesOnAndEndsWhenNothingIsRelayed) {
  EchoTarget target;
  InProcessRelay relay(target.addr(), {.shards = 1});
  Client& c = relay.client();
  ASSERT_TRUE(eventually([&] { return healthNow(c).serving; }, 10s));
  EXPECT_FALSE(c.Drained(monotonicNow())) << "not draining";
  c.Drain(300ms, 60s);
  EXPECT_FALSE(healthNow(c).serving);
  EXPECT_TRUE(healthNow(c).text.starts_with("draining since 0 s: 1 shard, ")) << healthNow(c).text;
  // Clients, new ones too, are served, and each datagram puts the end off.
  UdpPeer client;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1s) {
    client.sendTo(relay.addr(), "still here");
    ASSERT_TRUE(client.recv(5s)) << "not served while draining";
    EXPECT_FALSE(c.Drained(monotonicNow()));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(eventually([&] { return c.Drained(monotonicNow()); }, 10s));
  EXPECT_TRUE(c.Drained(monotonicNow())) << "over once, over for good";
}

TEST(HealthTest, ADrainEndsAtItsDeadlineWhateverIsRelayed) {
  EchoTarget target;
  InProcessRelay relay(target.addr(), {.shards = 1});
  Client& c = relay.client();
  c.Drain(60s, 300ms);
  UdpPeer client;
  EXPECT_TRUE(eventually(
      [&] {
        client.sendTo(relay.addr(), "busy");
        (void)client.recv(100ms);
        return c.Drained(monotonicNow());
      },
      10s));
}

}  // namespace
}  // namespace ferngate::test
