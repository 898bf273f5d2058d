// Bounded load on loopback against relays in processes of their own: a burst
// of distinct clients beyond the descriptor limit, ten thousand sessions on
// a fixed set of threads, and a soak with sessions swept and recreated
// throughout. All stop by themselves; they run one at a time, since they
// take many ports.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support.hpp"

namespace ferngate::test {
namespace {

#ifdef FERNGATE_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

size_t residentKiB(pid_t pid) {
  return statusField(pid, "VmRSS:");
}

int ephemeralPortCount() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  return high - low + 1;
}

// How many datagrams a creation-failure line stands for: itself and the
// repeats it counts. `failure` is the start of the line: the operation and
// the target.
int datagramsIn(const std::string& line, const std::string& failure) {
  if (!line.starts_with(failure)) {
    ADD_FAILURE() << "unexpected line: " << line;
    return 0;
  }
  return static_cast<int>(folded(line).count);
}

// Tens of thousands of distinct source ports in a burst, more than the relay
// has descriptors for: every datagram is either answered or accounted for in
// the log (once sessions are 5 s idle they give way, and more are answered),
// and the clients the relay already had go on being served.
TEST(LoadTest, BurstOfDistinctClientsBeyondTheDescriptorLimit) {
  const uint64_t kLimit = kSanitized ? 1500 : 12000;
  // A batch is sent at once, so it must fit in the listening socket's queue,
  // or the kernel drops some before the relay sees them: 1,000 where the
  // relay gets its 4 MiB, fewer where net.core.rmem_max caps it (the
  // default 208 KiB holds about 400 small datagrams).
  const size_t rmemMax = kernelSetting("net.core.rmem_max");
  const int kBatch = rmemMax >= (4u << 20) ? 1000 : 200;
  const int kTotal = kSanitized ? 3000 : 20000;  // whole batches of either size
  // Each batch of clients has a loopback address of its own and ports the
  // system chooses, so no listener elsewhere on the host can be in the way,
  // and a port that a closed batch gave back is a new client on the next.
  if (ephemeralPortCount() < 2 * kBatch) {
    GTEST_SKIP() << "the ephemeral port range holds fewer than " << 2 * kBatch << " ports";
  }
  // A batch's sockets, the probes' and the kept clients' at once.
  if (!raiseOwnDescriptorLimit(2 * kBatch + 200)) {
    GTEST_SKIP() << "needs " << 2 * kBatch + 200 << " descriptors";
  }
  EchoTarget target;
  auto relay = startRelay("127.0.0.1", target.addr(), {.nofile = kLimit});
  const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(relay.port));
  std::vector<std::unique_ptr<UdpPeer>> kept;
  for (int i = 0; i < 10; ++i) {
    kept.push_back(std::make_unique<UdpPeer>());
    kept.back()->sendTo(to, "early");
    ASSERT_TRUE(kept.back()->recv());
  }
  // Out of descriptors: the relay's room is full, or (for what the room
  // cannot see) the kernel says so.
  const std::string tooMany = "dial udp " + target.addr().toString() + ": ";
  int answered = 0, logged = 0, probes = 0;
  std::vector<std::unique_ptr<UdpPeer>> probers;
  // The clients the relay had keep talking, so they never give way: at
  // each batch and at each probe, however long a batch takes.
  const auto keepTalking = [&] {
    for (auto& peer : kept) {
      while (peer->recv(0ms)) {
      }
      peer->sendTo(to, "still talking");
    }
  };
  for (int sent = 0; sent < kTotal; sent += kBatch) {
    keepTalking();
    std::vector<std::unique_ptr<UdpPeer>> batch;
    const std::string host = "127.0.1." + std::to_string(1 + sent / kBatch);  // up to 100
    for (int i = 0; i < kBatch; ++i) {
      batch.push_back(std::make_unique<UdpPeer>(host));
      batch.back()->sendTo(to, std::to_string(sent + i));
    }
    // Wait until each datagram of the batch is accounted for: answered, or
    // counted in the log. Counts come with the next failure a second on, so
    // while some are missing a new client probes now and then; it is
    // accounted for like the rest.
    std::vector<bool> done(kBatch);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto nextProbe = std::chrono::steady_clock::now() + 200ms;
    while (answered + logged < sent + kBatch + probes &&
           std::chrono::steady_clock::now() < deadline) {
      bool progress = false;
      for (int i = 0; i < kBatch; ++i) {
        if (done[i]) continue;
        if (auto got = batch[i]->recv(0ms)) {
          EXPECT_EQ(got->payload, std::to_string(sent + i));
          done[i] = progress = true;
          ++answered;
        }
      }
      for (auto& prober : probers) {
        while (prober->recv(0ms)) {
          ++answered;
          progress = true;
        }
      }
      while (auto l = relay.process->line(0ms)) {
        progress = true;
        // Sessions idle for 5 s give way to new clients: that line counts
        // no datagram.
        if (message(*l).find("gave way to new clients") != std::string::npos) continue;
        logged += datagramsIn(message(*l), tooMany);
      }
      if (std::chrono::steady_clock::now() >= nextProbe) {
        probers.push_back(std::make_unique<UdpPeer>("127.0.2.1"));
        probers.back()->sendTo(to, "probe");
        ++probes;
        keepTalking();
        nextProbe = std::chrono::steady_clock::now() + 200ms;
      }
      if (!progress) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(answered + logged, sent + kBatch + probes) << "datagrams neither answered nor logged";
  }
  std::cout << "burst: " << kTotal << " clients, " << answered << " answered, " << logged
            << " dropped and counted in the log (" << probes << " probes), descriptor limit "
            << kLimit << "\n";
  EXPECT_GT(answered, static_cast<int>(kLimit) * 9 / 10);
  EXPECT_GT(logged, 0);
  for (auto& peer : kept) {
    while (peer->recv(0ms)) {
    }
    peer->sendTo(to, "still here");
    auto got = peer->recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "still here");
  }
  EXPECT_FALSE(relay.process->wait(0ms)) << "the relay stopped";
}

// Sessions cost a socket each and no thread: the relay's threads are the
// same with ten thousand sessions as with none. Nor does the descriptor
// table grow, which would hold up every new session for an RCU grace
// period each time: it was made large enough at start.
TEST(LoadTest, ThreadsAndDescriptorTableStayAsTheyWereFromNoSessionsToTenThousand) {
  const int kSessions = kSanitized ? 2000 : 10000;
  if (ephemeralPortCount() < kSessions + 1000) {
    GTEST_SKIP() << "the ephemeral port range holds fewer than " << kSessions + 1000 << " ports";
  }
  // A client socket here for each session.
  if (!raiseOwnDescriptorLimit(kSessions + 1000)) {
    GTEST_SKIP() << "needs " << kSessions + 1000 << " descriptors";
  }
  EchoTarget target;
  auto relay = startRelay("127.0.0.1", target.addr(), {.nofile = 2 * kSessions + 1000});
  const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(relay.port));
  // Bound is not yet started: a first round trip shows every thread is up.
  UdpPeer warm;
  warm.sendTo(to, "warm");
  ASSERT_TRUE(warm.recv());
  const size_t threads = threadCount(relay.process->pid());
  const size_t fds = openDescriptors(relay.process->pid());
  const size_t table = statusField(relay.process->pid(), "FDSize:");
  std::vector<std::unique_ptr<UdpPeer>> clients;
  for (int wave = 0; wave < kSessions; wave += 500) {
    for (int i = wave; i < wave + 500; ++i) {
      clients.push_back(std::make_unique<UdpPeer>("127.0.0.4"));
      clients.back()->sendTo(to, std::to_string(i));
    }
    for (int i = wave; i < wave + 500; ++i) {
      auto got = clients[i]->recv();
      ASSERT_TRUE(got) << "client " << i;
      EXPECT_EQ(got->payload, std::to_string(i));
    }
  }
  EXPECT_EQ(threadCount(relay.process->pid()), threads);
  EXPECT_EQ(openDescriptors(relay.process->pid()), fds + kSessions);  // one socket each
  EXPECT_EQ(statusField(relay.process->pid(), "FDSize:"), table);
}

// About a thousand clients at a steady rate, each in turn falling silent long
// enough to be swept and coming back: every datagram reaches the target,
// every answer its own client, and the relay's descriptors, threads and
// memory come back to their level. FERNGATE_SOAK_SECONDS sets the length.
TEST(LoadTest, SoakWithSweepsLosesNothingAndLeaksNothing) {
  const char* seconds = std::getenv("FERNGATE_SOAK_SECONDS");
  const auto duration = std::chrono::seconds(seconds ? std::atoi(seconds) : (kSanitized ? 8 : 20));
  const int kClients = kSanitized ? 200 : 1000, kDrivers = 4;
  constexpr auto kTick = 100ms;
  constexpr int kPhaseTicks = 10;  // active for a second, silent for a second

  EchoTarget target;
  auto running = startTestRelay(target.addr(), 100ms, 600ms);
  RelayProcess& relay = *running.process;
  const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(running.port));
  const size_t fds = openDescriptors(relay.pid()) - 1;  // without the first session
  const size_t threads = threadCount(relay.pid());

  std::atomic<size_t> sent{0}, answered{0}, wrong{0};
  std::atomic<size_t> warmResident{0}, phases{0};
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
          if (d == 0 && tick == 4 * kPhaseTicks) warmResident = residentKiB(relay.pid());
          std::vector<std::pair<size_t, std::string>> waiting;
          for (size_t k = 0; k < peers.size(); ++k) {
            if (((tick + ids[k]) / kPhaseTicks) % 2 != 0) continue;  // silent phase
            // The first datagram of an active phase, or of all: a new session.
            if ((tick + ids[k]) % kPhaseTicks == 0 || tick == 0) ++phases;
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
  EXPECT_EQ(target.echoed(), sent.load() + 1);  // and the first round trip's

  // Every client has gone: once their sessions are swept, all is given back.
  EXPECT_TRUE(eventually([&] { return openDescriptors(relay.pid()) == fds; }, 10s))
      << openDescriptors(relay.pid()) << " descriptors, " << fds << " at the start";
  EXPECT_EQ(threadCount(relay.pid()), threads);
  const size_t endResident = residentKiB(relay.pid());
  std::cout << "soak: " << duration.count() << " s, " << kClients << " clients, " << sent.load()
            << " datagrams, " << phases.load() << " sessions, resident " << warmResident.load()
            << " KiB after warm-up, " << endResident << " KiB at the end\n";
  if (warmResident.load() != 0) {
    // The allocator's own pools, and a little for each session made: a
    // session that left anything behind would leave it thousands of times.
    // AddressSanitizer holds freed memory back a while, with its red zones.
    const size_t base = kSanitized ? 16 * 1024 : 1024;     // KiB
    const size_t perSession = kSanitized ? 4 * 1024 : 32;  // bytes
    const size_t allowed = base + perSession * phases.load() / 1024;
    EXPECT_LT(endResident, warmResident.load() + allowed)
        << "resident memory grew with the sessions made: " << phases.load() << " sessions";
  }
  EXPECT_FALSE(relay.wait(0ms)) << "the relay stopped";
}

}  // namespace
}  // namespace ferngate::test
