// Bounded load on loopback: a burst of distinct clients against the built
// relay, and a soak in process with sessions swept and recreated throughout.
// Both stop by themselves.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support.hpp"
#include "udpproxy/udpproxy.hpp"

namespace ferngate::test {
namespace {

#ifdef FERNGATE_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

size_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Tens of thousands of distinct source ports in a burst, more than the relay
// has descriptors for: every datagram is either answered or logged as
// dropped, and the clients the relay already had go on being served.
TEST(LoadTest, BurstOfDistinctClientsBeyondTheDescriptorLimit) {
  const uint64_t kLimit = kSanitized ? 1500 : 12000;
  const int kTotal = kSanitized ? 3000 : 20000, kBatch = 1000;  // whole batches
  // Client ports are given by number, on an address of their own, from below
  // the ports other tests take: each is a new client to the relay.
  const int firstPort = ephemeralPortsFrom() - 8000 - kTotal;
  ASSERT_GE(firstPort, 1024);
  EchoTarget target;
  auto relay = startRelay("127.0.0.1", target.addr(), {.nofile = kLimit});
  const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(relay.port));
  std::vector<std::unique_ptr<UdpPeer>> kept;
  for (int i = 0; i < 10; ++i) {
    kept.push_back(std::make_unique<UdpPeer>());
    kept.back()->sendTo(to, "early");
    ASSERT_TRUE(kept.back()->recv());
  }
  const std::string tooMany =
      "dial udp " + target.addr().toString() + ": socket: too many open files";
  int answered = 0, dropped = 0;
  for (int sent = 0; sent < kTotal; sent += kBatch) {
    std::vector<std::unique_ptr<UdpPeer>> batch;
    for (int i = 0; i < kBatch; ++i) {
      batch.push_back(
          std::make_unique<UdpPeer>("127.0.0.3", static_cast<uint16_t>(firstPort + sent + i)));
      batch.back()->sendTo(to, std::to_string(sent + i));
    }
    // Wait until each datagram of the batch is accounted for: answered, or
    // logged as dropped. The batch closes before the next one opens.
    std::vector<bool> done(kBatch);
    int settled = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (settled < kBatch && std::chrono::steady_clock::now() < deadline) {
      bool progress = false;
      for (int i = 0; i < kBatch; ++i) {
        if (done[i]) continue;
        if (auto got = batch[i]->recv(0ms)) {
          EXPECT_EQ(got->payload, std::to_string(sent + i));
          done[i] = progress = true;
          ++answered;
          ++settled;
        }
      }
      while (auto l = relay.process->line(0ms)) {
        EXPECT_EQ(message(*l), tooMany);
        progress = true;
        ++dropped;
        ++settled;
      }
      if (!progress) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(settled, kBatch) << "datagrams neither answered nor logged";
  }
  std::cout << "burst: " << kTotal << " clients, " << answered << " answered, " << dropped
            << " dropped and logged, descriptor limit " << kLimit << "\n";
  EXPECT_GT(answered, static_cast<int>(kLimit) * 9 / 10);
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(answered + dropped, kTotal);
  for (auto& peer : kept) {
    peer->sendTo(to, "still here");
    auto got = peer->recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "still here");
  }
  EXPECT_FALSE(relay.process->wait(0ms)) << "the relay stopped";
}

// About a thousand clients at a steady rate, each in turn falling silent long
// enough to be swept and coming back: every datagram reaches the target,
// every answer its own client, and descriptors, threads and memory come back
// to their level. FERNGATE_SOAK_SECONDS sets the length.
TEST(LoadTest, SoakWithSweepsLosesNothingAndLeaksNothing) {
  const char* seconds = std::getenv("FERNGATE_SOAK_SECONDS");
  const auto duration = std::chrono::seconds(seconds ? std::atoi(seconds) : (kSanitized ? 8 : 20));
  const int kClients = kSanitized ? 200 : 1000, kDrivers = 4;
  constexpr auto kTick = 100ms;
  constexpr int kPhaseTicks = 10;  // active for a second, silent for a second

  EchoTarget target;
  auto made = udpproxy::Client::New("127.0.0.1:0", target.addr().toString(),
                                    {.sweepPeriod = 100ms, .idleLimit = 600ms});
  ASSERT_TRUE(made);
  udpproxy::Client& relay = **made;
  ASSERT_TRUE(relay.listen());
  std::jthread serving([&] { relay.serve(); });
  const net::UdpAddr to = relay.boundAddr();

  const size_t fds = openDescriptors(), threads = threadCount();
  std::atomic<size_t> sent{0}, answered{0}, wrong{0};
  std::atomic<size_t> warmResident{0};
  {
    std::vector<std::jthread> drivers;
    for (int d = 0; d < kDrivers; ++d) {
      drivers.emplace_back([&, d] {
        std::vector<std::unique_ptr<UdpPeer>> peers;
        std::vector<int> ids;
        for (int i = d; i < kClients; i += kDrivers) {
          peers.push_back(std::make_unique<UdpPeer>());
          ids.push_back(i);
        }
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        for (int tick = 0; std::chrono::steady_clock::now() - start < duration; ++tick) {
          if (d == 0 && tick == 4 * kPhaseTicks) warmResident = residentBytes();
          std::vector<std::pair<size_t, std::string>> waiting;
          for (size_t k = 0; k < peers.size(); ++k) {
            if (((tick + ids[k]) / kPhaseTicks) % 2 != 0) continue;  // silent phase
            std::string payload = std::to_string(ids[k]) + "#" + std::to_string(tick);
            peers[k]->sendTo(to, payload);
            ++sent;
            waiting.emplace_back(k, std::move(payload));
          }
          for (const auto& [k, payload] : waiting) {
            auto got = peers[k]->recv();
            if (!got) continue;
            ++answered;
            if (got->payload != payload) ++wrong;
          }
          next += kTick;
          std::this_thread::sleep_until(next);
        }
      });
    }
  }
  EXPECT_GT(sent.load(), 0u);
  EXPECT_EQ(answered.load(), sent.load()) << "datagrams lost";
  EXPECT_EQ(wrong.load(), 0u) << "answers reached the wrong client";
  EXPECT_EQ(target.echoed(), sent.load());

  // Every client has gone: once their sessions are swept, all is given back.
  EXPECT_TRUE(eventually([&] { return relay.sessionCount() == 0; }, 10s));
  EXPECT_TRUE(eventually([&] { return threadCount() == threads; }, 10s)) << threadCount();
  EXPECT_TRUE(eventually([&] { return openDescriptors() == fds; }, 10s)) << openDescriptors();
  const size_t endResident = residentBytes();
  std::cout << "soak: " << duration.count() << " s, " << kClients << " clients, " << sent.load()
            << " datagrams, resident " << warmResident.load() / 1024 << " KiB after warm-up, "
            << endResident / 1024 << " KiB at the end\n";
  if (warmResident.load() != 0) {
    EXPECT_LT(endResident, warmResident.load() + (32u << 20)) << "resident memory kept growing";
  }
  relay.shutdown();
}

}  // namespace
}  // namespace ferngate::test
