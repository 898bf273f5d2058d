// The idle sweep, in process: which sessions a sweep takes, what keeps a
// session alive, and that a swept session gives back its socket and thread.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fcntl.h>
#include <random>
#include <set>

#include "support.hpp"
#include "udpproxy/udpproxy.hpp"

namespace ferngate::udpproxy {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::UdpPeer;

// A relay serving on 127.0.0.1:0 on a thread of its own, torn down at the end.
class InProcessRelay {
 public:
  InProcessRelay(const net::UdpAddr& target, Options options) {
    auto client = Client::New("127.0.0.1:0", target.toString(), options);
    EXPECT_TRUE(client) << client.error().text;
    client_ = std::move(*client);
    auto bound = client_->listen();
    EXPECT_TRUE(bound) << bound.error().text;
    serving_ = std::jthread([this] { client_->serve(); });
  }
  ~InProcessRelay() {
    client_->shutdown();
    serving_.join();
  }
  Client& client() { return *client_; }
  net::UdpAddr addr() const { return client_->boundAddr(); }

 private:
  std::unique_ptr<Client> client_;
  std::jthread serving_;
};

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

constexpr Options kNoTimer{.sweepPeriod = std::chrono::hours(1), .idleLimit = 300s};

TEST(PruneTest, SweepTakesOnlySessionsIdleForLongerThanTheLimit) {
  UdpPeer target;
  InProcessRelay relay(target.addr(), kNoTimer);
  Client& c = relay.client();
  EXPECT_EQ(c.sweepSessions(monotonicNow() + std::chrono::nanoseconds(1h).count()), 0u);  // empty

  UdpPeer client;
  roundTrip(client, target, relay.addr());
  const std::string key = client.addr().toString();
  auto session = c.findSession(key);
  ASSERT_TRUE(session);
  const int64_t last = session->updateTime.load();
  const int64_t limit = std::chrono::nanoseconds(300s).count();
  const struct {
    int64_t idle;
    bool stays;
  } cases[] = {{0, true}, {limit - 1, true}, {limit, true}, {limit + 1, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.idle);
    ASSERT_EQ(c.sweepSessions(last + tc.idle), tc.stays ? 0u : 1u);
    EXPECT_EQ(c.findSession(key) != nullptr, tc.stays);
  }
}

TEST(PruneTest, TrafficInEitherDirectionKeepsASession) {
  UdpPeer target;
  InProcessRelay relay(target.addr(), kNoTimer);
  Client& c = relay.client();
  UdpPeer client;
  const net::UdpAddr upstream = roundTrip(client, target, relay.addr());
  const std::string key = client.addr().toString();
  const int64_t before = c.findSession(key)->updateTime.load();
  const int64_t limit = std::chrono::nanoseconds(300s).count();

  // Only the target speaks: its answers still count as activity.
  std::this_thread::sleep_for(2ms);
  target.sendTo(upstream, "unsolicited");
  ASSERT_TRUE(client.recv());
  EXPECT_EQ(c.sweepSessions(before + limit + 1), 0u);
  EXPECT_TRUE(c.findSession(key));

  // Only the client speaks, with the target gone: a failed send still counts.
  const int64_t mid = c.findSession(key)->updateTime.load();
  std::this_thread::sleep_for(2ms);
  client.sendTo(relay.addr(), "anyone?");
  ASSERT_TRUE(target.recv());
  EXPECT_EQ(c.sweepSessions(mid + limit + 1), 0u);
  EXPECT_TRUE(c.findSession(key));
}

TEST(PruneTest, TimerSweepsOnlyAfterItsFirstPeriodAndThenKeepsSweeping) {
  UdpPeer target;
  InProcessRelay relay(target.addr(), {.sweepPeriod = 400ms, .idleLimit = 0ns});
  Client& c = relay.client();
  UdpPeer a, b;
  const auto started = std::chrono::steady_clock::now();
  const net::UdpAddr firstUpstream = roundTrip(a, target, relay.addr());
  // Less than one period has passed since the relay bound: nothing was swept.
  if (std::chrono::steady_clock::now() - started < 300ms) {
    EXPECT_EQ(c.sessionCount(), 1u);
  }
  ASSERT_TRUE(eventually([&] { return c.sessionCount() == 0; }));
  // Back after removal: a new session, with a new upstream port.
  const net::UdpAddr secondUpstream = roundTrip(a, target, relay.addr());
  EXPECT_NE(firstUpstream.port(), secondUpstream.port());
  roundTrip(b, target, relay.addr());
  EXPECT_TRUE(eventually([&] { return c.sessionCount() == 0; })) << "the timer stopped";
}

// A swept session's thread ends and its descriptor is closed.
TEST(PruneTest, SweptSessionsGiveBackTheirSocketsAndThreads) {
  UdpPeer target;
  InProcessRelay relay(target.addr(), kNoTimer);
  Client& c = relay.client();
  constexpr int64_t kFarFuture = std::numeric_limits<int64_t>::max() / 2;
  // Let the fixture's own threads and descriptors settle first.
  const size_t relayThreads = test::threadCount();
  UdpPeer warm;
  roundTrip(warm, target, relay.addr());
  c.sweepSessions(kFarFuture);
  ASSERT_TRUE(eventually([&] { return test::threadCount() == relayThreads; }));
  const size_t fds = test::openDescriptors(), threads = test::threadCount();

  constexpr int kSessions = 300;
  std::vector<std::unique_ptr<UdpPeer>> clients;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(std::make_unique<UdpPeer>());
    clients.back()->sendTo(relay.addr(), "x");
    ASSERT_TRUE(target.recv());
  }
  ASSERT_EQ(c.sessionCount(), static_cast<size_t>(kSessions));
  EXPECT_EQ(test::openDescriptors(), fds + 2 * kSessions);  // each client's and each session's
  EXPECT_EQ(test::threadCount(), threads + kSessions);
  clients.clear();

  EXPECT_EQ(c.sweepSessions(kFarFuture), static_cast<size_t>(kSessions));
  EXPECT_TRUE(eventually([&] { return test::threadCount() == threads; })) << test::threadCount();
  EXPECT_TRUE(eventually([&] { return test::openDescriptors() == fds; }))
      << test::openDescriptors();
}

// Clients pause for about the idle limit between datagrams, so sweeps keep
// removing sessions just as their next datagram arrives: each datagram either
// reaches its old session or makes a new one, and every answer reaches the
// client that asked.
TEST(PruneTest, NoDatagramIsLostWhileSessionsAreSwept) {
  test::EchoTarget target;
  // The idle limit stays well above a round trip, even under a sanitizer: an
  // answer later than the limit would rightly find its session gone.
  InProcessRelay relay(target.addr(), {.sweepPeriod = 5ms, .idleLimit = 100ms});
  Client& c = relay.client();
  constexpr int kClients = 8, kRounds = 30;
  std::atomic<int> answered{0}, foundSwept{0};
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        UdpPeer peer;
        const std::string key = peer.addr().toString();
        std::mt19937 gen(i);
        for (int round = 0; round < kRounds; ++round) {
          std::this_thread::sleep_for(std::chrono::microseconds(gen() % 200000));
          if (round > 0 && !c.findSession(key)) ++foundSwept;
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

// Lowers this process's descriptor limit for the life of the object.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A descriptor limit that leaves exactly `room` descriptor numbers free.
rlim_t limitLeaving(int room) {
  int free = 0;
  for (int fd = 0;; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && ++free > room) return static_cast<rlim_t>(fd);
  }
}

// Out of descriptors, new clients are turned away (their datagrams dropped
// and logged) while existing sessions go on; once a sweep frees descriptors,
// the clients that were turned away are served on their next datagram.
TEST(PruneTest, DescriptorExhaustionIsSurvivedUntilSweepsFreeRoom) {
  test::EchoTarget target;
  InProcessRelay relay(target.addr(), kNoTimer);
  Client& c = relay.client();
  constexpr int kClients = 24, kRoom = 8;
  std::vector<std::unique_ptr<UdpPeer>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<UdpPeer>());

  std::vector<UdpPeer*> served, refused;
  const size_t baseline = test::openDescriptors();
  {
    DescriptorLimit limit(limitLeaving(kRoom));
    for (auto& peer : clients) peer->sendTo(relay.addr(), "hi");
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    for (auto& peer : clients) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      (peer->recv(std::max(left, 1ms)) ? served : refused).push_back(peer.get());
    }
    EXPECT_EQ(served.size(), static_cast<size_t>(kRoom));
    ASSERT_FALSE(refused.empty());
    for (UdpPeer* peer : served) {
      peer->sendTo(relay.addr(), "still served");
      auto got = peer->recv();
      EXPECT_TRUE(got && got->payload == "still served");
    }
    // Free the served clients' sessions; the turned-away ones get their turn.
    EXPECT_EQ(c.sweepSessions(std::numeric_limits<int64_t>::max() / 2), served.size());
    ASSERT_TRUE(eventually([&] { return test::openDescriptors() == baseline; }));
    for (size_t i = 0; i < std::min<size_t>(refused.size(), kRoom / 2); ++i) {
      refused[i]->sendTo(relay.addr(), "my turn");
      auto got = refused[i]->recv();
      EXPECT_TRUE(got && got->payload == "my turn") << "turned-away client " << i;
    }
  }
}

}  // namespace
}  // namespace ferngate::udpproxy
