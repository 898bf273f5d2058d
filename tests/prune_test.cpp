// The idle sweep, in process: which sessions a sweep takes, what keeps a
// session alive, when the timer ticks, and that a swept session gives back
// its socket.
#include <gtest/gtest.h>

#include <random>

#include "in_process_relay.hpp"
#include "net/clock.hpp"
#include "support.hpp"

namespace ferngate::test {
namespace {

using namespace std::chrono_literals;
using net::monotonicNow;

// Sends `payload` from `client` through the relay; returns the upstream
// address the target saw, after answering it.
net::UdpAddr roundTrip(const UdpPeer& client, const UdpPeer& target, const net::UdpAddr& relay,
                       const std::string& payload = "ping") {
  client.sendTo(relay, payload);
  auto up = target.recv();
  EXPECT_TRUE(up);
  if (!up) return {};
  EXPECT_EQ(up->payload, payload);
  target.sendTo(up->from, payload);
  auto down = client.recv();
  EXPECT_TRUE(down && down->payload == payload);
  return up->from;
}

constexpr Timing kNoTimer{.sweepPeriod = std::chrono::hours(1), .idleLimit = 300s};
constexpr int64_t kLimit = std::chrono::nanoseconds(300s).count();

TEST(PruneTest, SweepTakesOnlySessionsIdleForLongerThanTheLimit) {
  UdpPeer target;
  InProcessRelay relay(target.addr(), kNoTimer);
  EXPECT_EQ(relay.sweep(monotonicNow() + std::chrono::nanoseconds(1h).count()), 0u);  // empty

  UdpPeer client;
  roundTrip(client, target, relay.addr());
  const net::UdpAddr key = client.addr();
  auto session = relay.find(key);
  ASSERT_TRUE(session);
  const int64_t last = session->lastActive();
  const struct {
    int64_t idle;
    bool stays;
  } cases[] = {{0, true}, {kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.idle);
    ASSERT_EQ(relay.sweep(last + tc.idle), tc.stays ? 0u : 1u);
    EXPECT_EQ(relay.find(key) != nullptr, tc.stays);
  }
}

// With no room left, the sessions idle the longest give way, a sixteenth of
// the room at a time, and never one active within the floor.
// When the room runs short, the sessions of clients that never sent again
// after an answer give way first, oldest first, each past its floor: 5 s
// while an answer is due, 1 s once every datagram was answered. A client
// that sent again after an answer gives way only after all of them, and
// only past a minute idle.
TEST(PruneTest, IdleSessionsGiveWayInTheOrderOfTheirFloors) {
  UdpPeer target;
  InProcessRelay relay(target.addr(), {.sweepPeriod = std::chrono::hours(1),
                                       .idleLimit = std::chrono::hours(1),
                                       .reclaimFloor = 5s,
                                       .answeredFloor = 1s,
                                       .heardFloor = 60s});
  enum Kind { Waiting, Answered, Heard };
  const struct {
    Kind kind;
    std::chrono::milliseconds idle;  // since the session's last datagram
  } made[] = {{Waiting, 10s},    {Waiting, 3s}, {Answered, 20s}, {Answered, 2s},
              {Answered, 500ms}, {Heard, 30s},  {Heard, 90s}};
  std::vector<std::unique_ptr<UdpPeer>> clients;
  std::vector<std::shared_ptr<udpproxy::Session>> sessions;
  for (const auto& m : made) {
    clients.push_back(std::make_unique<UdpPeer>());
    if (m.kind == Waiting) {
      clients.back()->sendTo(relay.addr(), "unanswered");
      ASSERT_TRUE(target.recv());
    } else {
      roundTrip(*clients.back(), target, relay.addr());
      if (m.kind == Heard) roundTrip(*clients.back(), target, relay.addr());
    }
    sessions.push_back(relay.find(clients.back()->addr()));
    ASSERT_TRUE(sessions.back());
  }
  const int64_t now = monotonicNow() + std::chrono::nanoseconds(1h).count();
  for (size_t i = 0; i < std::size(made); ++i) {
    sessions[i]->setLastActive(now - std::chrono::nanoseconds(made[i].idle).count());
  }
  auto left = [&] {
    std::vector<int64_t> idles;
    for (size_t i = 0; i < std::size(made); ++i) {
      if (relay.find(clients[i]->addr())) idles.push_back(made[i].idle.count());
    }
    return idles;
  };
  const struct {
    const char* what;
    size_t gaveWay;
    std::vector<int64_t> left;
  } steps[] = {
      {"the two unheard idle the longest", 2, {3000, 2000, 500, 30000, 90000}},
      {"the last unheard past its floor, then the heard one past a minute", 2, {3000, 500, 30000}},
      {"none within its floor", 0, {3000, 500, 30000}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(relay.reclaim(now, 32), step.gaveWay);  // a sixteenth of 32: two at a time
    EXPECT_EQ(left(), step.left);
  }
}

// A session whose every datagram was answered keeps its port for a second
// once out of the table; one that still waits for an answer keeps it for
// the whole retirement.
TEST(PruneTest, AnAnsweredSessionKeepsItsPortOnlyBriefly) {
  UdpPeer target;
  InProcessRelay relay(target.addr(), kNoTimer);
  UdpPeer answered, waiting;
  roundTrip(answered, target, relay.addr());
  waiting.sendTo(relay.addr(), "unanswered");
  ASSERT_TRUE(target.recv());
  const int64_t late = std::numeric_limits<int64_t>::max() / 4;
  ASSERT_EQ(relay.sweep(late), 2u);
  EXPECT_EQ(relay.closeRetired(late + std::chrono::nanoseconds(1s).count() - 1), 0u);
  EXPECT_EQ(relay.closeRetired(late + std::chrono::nanoseconds(1s).count()), 1u);
  EXPECT_EQ(relay.retiredCount(), 1u);
  EXPECT_EQ(relay.closeRetired(late + kNoTimer.retireFor.count()), 1u);
  EXPECT_EQ(relay.retiredCount(), 0u);
}

// Answers from the target alone keep a session, and so does a send to the
// target that fails.
TEST(PruneTest, TrafficInEitherDirectionKeepsASession) {
  auto target = std::make_unique<UdpPeer>();
  InProcessRelay relay(target->addr(), kNoTimer);
  UdpPeer client;
  const net::UdpAddr upstream = roundTrip(client, *target, relay.addr());
  const net::UdpAddr key = client.addr();
  auto session = relay.find(key);
  ASSERT_TRUE(session);

  const int64_t before = session->lastActive();
  std::this_thread::sleep_for(2ms);  // so that a new stamp differs
  target->sendTo(upstream, "unsolicited");
  ASSERT_TRUE(client.recv());
  EXPECT_GT(session->lastActive(), before);
  EXPECT_EQ(relay.sweep(before + kLimit + 1), 0u);
  EXPECT_TRUE(relay.find(key));

  // A send that fails (a datagram larger than UDP carries) still counts.
  const std::vector<std::byte> tooLarge(70'000);
  std::this_thread::sleep_for(2ms);
  const int64_t beforeFailure = session->lastActive();
  const auto sent = session->proxyTo(tooLarge);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, EMSGSIZE);
  EXPECT_GT(session->lastActive(), beforeFailure);
  const int64_t afterFailure = session->lastActive();
  EXPECT_EQ(relay.sweep(afterFailure + kLimit), 0u);
  EXPECT_TRUE(relay.find(key));
}

TEST(PruneTest, NextTickNeverLetsMissedTicksPileUp) {
  const struct {
    int64_t due, now, next;
  } cases[] = {
      {100, 101, 110},                   // the sweep ended in time: one period after its tick
      {100, 109, 110}, {100, 110, 110},  // ended on the next tick: due at once
      {100, 111, 110},                   // one tick missed: it fires at once
      {100, 135, 130},                   // three missed: only the latest is still due
      {100, 140, 140},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.due << " at " << c.now);
    EXPECT_EQ(udpproxy::nextTick(c.due, c.now, 10), c.next);
  }
}

// Nothing is swept before the first period, and after it the timer keeps
// sweeping: a returning client gets a new session with a new upstream port.
TEST(PruneTest, TimerSweepsAfterItsPeriodAndKeepsSweeping) {
  UdpPeer target;
  {
    InProcessRelay waiting(target.addr(), {.sweepPeriod = std::chrono::hours(1), .idleLimit = 0ns});
    UdpPeer a;
    roundTrip(a, target, waiting.addr());
    EXPECT_EQ(waiting.sessionCount(), 1u) << "swept before the first period";
    EXPECT_EQ(waiting.sweepCount(), 0u) << "a sweep ran before the first period";
  }
  InProcessRelay relay(target.addr(), {.sweepPeriod = 50ms, .idleLimit = 0ns});
  UdpPeer a, b;
  const net::UdpAddr firstUpstream = roundTrip(a, target, relay.addr());
  ASSERT_TRUE(eventually([&] { return relay.sessionCount() == 0; }));
  const net::UdpAddr secondUpstream = roundTrip(a, target, relay.addr());
  EXPECT_NE(firstUpstream.port(), secondUpstream.port());
  roundTrip(b, target, relay.addr());
  EXPECT_TRUE(eventually([&] { return relay.sessionCount() == 0; })) << "the timer stopped";
}

// A swept session keeps its socket (and port) while it is retired; once its
// time is up it leaves its reader and so closes its socket: nothing holds it
// any more.
TEST(PruneTest, SweptSessionsGiveBackTheirSockets) {
  UdpPeer target;
  InProcessRelay relay(target.addr(), kNoTimer);
  constexpr int kSessions = 300;
  std::vector<std::unique_ptr<UdpPeer>> clients;
  std::vector<std::weak_ptr<udpproxy::Session>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(std::make_unique<UdpPeer>());
    clients.back()->sendTo(relay.addr(), "x");
    ASSERT_TRUE(target.recv());
    sessions.push_back(relay.find(clients.back()->addr()));
    ASSERT_FALSE(sessions.back().expired());
  }
  const int64_t late = std::numeric_limits<int64_t>::max() / 4;
  EXPECT_EQ(relay.sweep(late), static_cast<size_t>(kSessions));
  EXPECT_EQ(relay.retiredCount(), static_cast<size_t>(kSessions));
  EXPECT_EQ(relay.closeRetired(late + kNoTimer.retireFor.count() - 1), 0u) << "closed early";
  EXPECT_TRUE(std::none_of(sessions.begin(), sessions.end(), [](auto& s) { return s.expired(); }));
  EXPECT_EQ(relay.closeRetired(late + kNoTimer.retireFor.count()), static_cast<size_t>(kSessions));
  EXPECT_TRUE(eventually([&] {
    return std::all_of(sessions.begin(), sessions.end(), [](auto& s) { return s.expired(); });
  })) << "a reader still holds a swept session";  // its socket closes with it
}

// Clients pause for about the idle limit between datagrams, so sweeps keep
// removing sessions just as their next datagram arrives: each datagram either
// reaches its old session or makes a new one, and every answer reaches the
// client that asked.
TEST(PruneTest, NoDatagramIsLostWhileSessionsAreSwept) {
  EchoTarget target;
  // The idle limit stays well above a round trip, even under a sanitizer: an
  // answer later than the limit would rightly find its session gone.
  InProcessRelay relay(target.addr(), {.sweepPeriod = 5ms, .idleLimit = 100ms});
  constexpr int kClients = 8, kRounds = 30;
  std::atomic<int> answered{0}, foundSwept{0};
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        UdpPeer peer;
        const net::UdpAddr key = peer.addr();
        std::mt19937 gen(i);
        for (int round = 0; round < kRounds; ++round) {
          std::this_thread::sleep_for(std::chrono::microseconds(gen() % 200000));
          if (round > 0 && !relay.find(key)) ++foundSwept;
          const std::string payload = std::to_string(i) + ":" + std::to_string(round);
          peer.sendTo(relay.addr(), payload);
          auto got = peer.recv();
          EXPECT_TRUE(got) << payload << " was lost";
          if (!got) return;
          EXPECT_EQ(got->payload, payload);
          ++answered;
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), kClients * kRounds);
  EXPECT_GT(foundSwept.load(), 0) << "no sweep raced with the traffic";
  EXPECT_EQ(target.echoed(), static_cast<size_t>(kClients * kRounds));
}

}  // namespace
}  // namespace ferngate::test
