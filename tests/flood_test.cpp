// One client that floods the relay harms only the clients of its own shard:
// the kernel queues each shard's datagrams apart, and a shard's threads
// read only its own listening socket and its own sessions' answers.
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "in_process_relay.hpp"
#include "support.hpp"

namespace ferngate::test {
namespace {

// A target that echoes pings (payloads that start with 'p') and drops
// everything else, so that the flood loads the relay but not the pings'
// way back; its receive buffer is large where the test may force one.
class PingTarget {
 public:
  PingTarget()
      : conn(std::make_unique<net::UdpSocket>(*net::UdpSocket::listen(literal("127.0.0.1:0")))) {
    const int size = 8 << 20;
    ::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    thread = std::jthread([this](std::stop_token stop) {
      std::array<std::byte, 2048> buf;
      net::UdpAddr from;
      while (!stop.stop_requested()) {
        pollfd p{conn->fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        while (auto n = conn->readFromIfAny(buf, from)) {
          if (!*n) break;
          if (**n > 0 && buf[0] == std::byte{'p'})
            (void)conn->writeTo(std::span(buf.data(), **n), from);
        }
      }
    });
  }
  net::UdpAddr addr() const { return conn->localAddr(); }

 private:
  std::unique_ptr<net::UdpSocket> conn;
  std::jthread thread;
};

// The datagrams dropped for `reason`, in the metrics text.
uint64_t dropped(const std::string& metrics, const std::string& reason) {
  const int64_t n =
      metricSample(metrics, "ferngate_datagrams_dropped_total{reason=\"" + reason + "\"}");
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

TEST(FloodTest, AFloodingClientHarmsOnlyTheClientsOfItsShard) {
  PingTarget target;
  InProcessRelay relay(target.addr(), {.shards = 4});
  const net::UdpAddr to = relay.addr();
  // Pingers, until some are on another shard than the flooder.
  UdpPeer flooder;
  flooder.sendTo(to, "ping");
  ASSERT_TRUE(flooder.recv());
  const size_t flooded = *relay.shardOf(flooder.addr());
  std::vector<std::unique_ptr<UdpPeer>> others;
  for (int i = 0; i < 64 && others.size() < 12; ++i) {
    auto peer = std::make_unique<UdpPeer>();
    peer->sendTo(to, "ping");
    ASSERT_TRUE(peer->recv());
    if (relay.shardOf(peer->addr()) != flooded) others.push_back(std::move(peer));
  }
  ASSERT_FALSE(others.empty()) << "every client went to the flooder's shard";

  // The flood: as fast as one thread sends, never waiting, until the pings
  // are done and the flooder's shard has dropped datagrams at a full queue.
  std::atomic<bool> pingsDone{false};
  std::jthread flood([&] {
    const std::array<std::byte, 64> junk{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < 256; ++i) {
        ::sendto(flooder.fd(), junk.data(), junk.size(), MSG_DONTWAIT, to.sockaddrPtr(),
                 to.sockaddrLen());
      }
      if (pingsDone.load() && dropped(relay.metrics(), "listen_queue_full") > 0) return;
    }
  });

  // Every ping of every other shard's client is answered, however late.
  constexpr int kRounds = 200;
  std::map<size_t, int> lost;  // by pinger
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& p : others) p->sendTo(to, "ping " + std::to_string(round));
    for (size_t i = 0; i < others.size(); ++i) {
      for (;;) {
        auto got = others[i]->recv(std::chrono::seconds(2));
        if (!got) {
          ++lost[i];
          break;
        }
        if (got->payload == "ping " + std::to_string(round)) break;  // a late one: read on
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pingsDone = true;
  flood.join();
  EXPECT_TRUE(lost.empty()) << lost.size() << " clients of other shards lost pings";
  EXPECT_GT(dropped(relay.metrics(), "listen_queue_full"), 0u)
      << "the flood never filled its queue";
}

// A shard whose threads are held up (by a flood, or anything else) holds up
// no other shard's clients, neither their datagrams up nor their answers
// back; its own clients' datagrams wait in its queues and are relayed once
// it runs again.
TEST(FloodTest, AShardHeldUpHoldsUpNoOtherShardsClients) {
  EchoTarget target;
  constexpr size_t kShards = 4, kHeld = 1;
  InProcessRelay relay(target.addr(), {.shards = kShards});
  const net::UdpAddr to = relay.addr();
  // A client on every shard.
  auto clientOfEachShard = [&] {
    std::vector<std::unique_ptr<UdpPeer>> peers(kShards);
    for (int tries = 0; tries < 1000; ++tries) {
      auto peer = std::make_unique<UdpPeer>();
      auto& slot = peers[relay.steeredTo(peer->addr())];
      if (!slot) slot = std::move(peer);
    }
    return peers;
  };
  const auto on = clientOfEachShard();
  for (const auto& peer : on) ASSERT_TRUE(peer) << "no client on some shard";
  for (const auto& peer : on) {
    peer->sendTo(to, "first");
    ASSERT_TRUE(peer->recv());
  }
  // New clients too: each of those makes its session while one shard is held.
  const auto fresh = clientOfEachShard();
  for (const auto& peer : fresh) ASSERT_TRUE(peer) << "no client on some shard";
  // Both of shard i's clients have their answers.
  auto answered = [&](size_t i) {
    for (const auto& [peer, sent] : {std::pair{&on[i], "during "}, std::pair{&fresh[i], "new "}}) {
      auto got = (*peer)->recv();
      ASSERT_TRUE(got) << sent << "datagram unanswered";
      EXPECT_EQ(got->payload, sent + std::to_string(i));
    }
  };
  {
    auto held = relay.hold(kHeld);
    for (size_t i = 0; i < kShards; ++i) {
      on[i]->sendTo(to, "during " + std::to_string(i));
      fresh[i]->sendTo(to, "new " + std::to_string(i));
    }
    for (size_t i = 0; i < kShards; ++i) {
      SCOPED_TRACE("shard " + std::to_string(i));
      if (i != kHeld) answered(i);
    }
  }
  SCOPED_TRACE("the held shard, once it runs again");
  answered(kHeld);
}

}  // namespace
}  // namespace ferngate::test
