// One client's trouble holds up no other: a relay between two network
// namespaces of the test's own, joined by veth pairs, while 8 clients ping it
// every 2 ms. The trouble is a path where answers wait in the kernel and stay
// charged to the listening socket's send buffer: sources that nobody answers
// ARP for (spoofed, or clients that vanished), or a link shaped to 1 Mbit/s.
// Every ping from a second after the trouble ends must be answered, and no
// reader may sleep in a send. Needs root (namespaces, IP_TRANSPARENT, tc);
// skipped, with the reason, without it.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support.hpp"

namespace ferngate::test {
namespace {

// A UDP socket of the client namespace bound to `host`:`port` with
// IP_TRANSPARENT, so it may send from an address that no interface has.
net::UniqueFd transparentSocket(const std::string& host, uint16_t port) {
  net::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int one = 1;
  if (!fd || ::setsockopt(fd.get(), SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0) return {};
  const net::UdpAddr a = literal(host + ":" + std::to_string(port));
  if (::bind(fd.get(), a.sockaddrPtr(), a.sockaddrLen()) != 0) return {};
  return fd;
}

void sendOn(int fd, const net::UdpAddr& to, size_t bytes) {
  static const std::string payload(2048, 'x');
  (void)!::sendto(fd, payload.data(), bytes, MSG_DONTWAIT, to.sockaddrPtr(), to.sockaddrLen());
}

// What the listening socket's send buffer holds, as the relay asks for it:
// twice the smaller of 4 MiB and net.core.wmem_max.
size_t relaySendBuffer() {
  return 2 * std::min<size_t>(4 << 20, kernelSetting("net.core.wmem_max"));
}

// The relay in namespace R (":PORT", towards an echo target on R's
// loopback), clients in namespace C. c0/r0 carry the pingers and the
// sources nobody answers ARP for; s0/r1 the slow client, shaped on r1.
class IsolationTest : public ::testing::Test {
 protected:
  static constexpr int kPingers = 8;
  static constexpr uint16_t kPort = 5400;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: namespaces, IP_TRANSPARENT, tc";
    if (!sh("command -v ip") || !sh("command -v tc")) GTEST_SKIP() << "needs iproute2 (ip, tc)";
    const std::string tag = "fg" + std::to_string(::getpid());
    r = std::make_unique<Netns>(tag + "r");
    c = std::make_unique<Netns>(tag + "c");
    if (!r->ok() || !c->ok())
      GTEST_SKIP() << "no network namespace to set up here (ip netns, CAP_NET_ADMIN)";
    const std::string R = r->id(), C = c->id();
    ASSERT_TRUE(sh("ip link add r0 netns " + R + " type veth peer name c0 netns " + C));
    ASSERT_TRUE(sh("ip link add r1 netns " + R + " type veth peer name s0 netns " + C));
    ASSERT_TRUE(
        r->exec("ip link set lo up && ip addr add 10.201.0.1/24 dev r0 && ip link set r0 up && "
                "ip addr add 10.202.0.1/24 dev r1 && ip link set r1 up"));
    ASSERT_TRUE(
        c->exec("ip link set lo up && ip addr add 10.201.0.2/24 dev c0 && ip link set c0 up && "
                "ip addr add 10.202.0.2/24 dev s0 && ip link set s0 up"));
    r->run([&] {
      target = std::make_unique<EchoTarget>("127.0.0.1");
      relay = std::make_unique<RelayProcess>(
          std::map<std::string, std::string>{{"FERNGATE_TARGET", target->addr().toString()},
                                             {"FERNGATE_PORT", ":" + std::to_string(kPort)}});
    });
    auto first = relay->line();
    ASSERT_TRUE(first && message(*first) == "ferngate initialized") << first.value_or("(none)");
    c->run([&] {
      for (int i = 0; i < kPingers; ++i) pingers.push_back(std::make_unique<UdpPeer>("10.201.0.2"));
    });
    // The first round trip makes each pinger's session and resolves c0.
    ASSERT_TRUE(eventually([&] {
      pingers[0]->sendTo(relayAddr, "hello");
      return pingers[0]->recv(100ms).has_value();
    })) << "the relay never answered across the veth";
  }

  void TearDown() override {
    relay.reset();  // killed by its pid, before its namespace goes
    target.reset();
    pingers.clear();
  }

  // One ping: when it was sent, and whether it came back.
  struct Ping {
    int64_t sentAt = 0;
    bool answered = false;
  };

  // Pings from every pinger every 2 ms while `cause` runs and for 2 s after
  // it returns; meanwhile looks for a relay thread asleep in a send. Returns
  // every ping, and sets `causeEnded`.
  std::vector<Ping> pingAround(const std::function<void()>& cause, int64_t& causeEnded) {
    std::vector<Ping> pings;
    std::atomic<bool> causing{true};
    std::atomic<int64_t> ended{0};
    std::jthread trouble([&] {
      cause();
      ended = monotonicNow();
      causing = false;
    });
    std::vector<pollfd> fds;
    for (auto& p : pingers) fds.push_back({p->fd(), POLLIN, 0});
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      const int64_t now = monotonicNow();
      if (!causing && now - ended > 2'000'000'000) break;
      for (int i = 0; i < kPingers; ++i) {
        const uint32_t seq = static_cast<uint32_t>(pings.size());
        pings.push_back({now, false});
        pingers[i]->sendTo(relayAddr, std::to_string(seq));
      }
      next += 2ms;
      // Answers until the next round is due.
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            next - std::chrono::steady_clock::now());
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(left.count(), 0))) <=
            0) {
          break;
        }
        for (int i = 0; i < kPingers; ++i) {
          if (!(fds[i].revents & POLLIN)) continue;
          while (auto got = pingers[i]->recv(0ms)) {
            char* end = nullptr;
            const size_t seq = std::strtoul(got->payload.c_str(), &end, 10);
            if (*end == '\0' && seq < pings.size()) pings[seq].answered = true;
          }
        }
      }
      if (asleepInSend()) ++sleepsSeen;
    }
    causeEnded = ended;
    return pings;
  }

  // Whether a thread of the relay is asleep waiting for send-buffer room.
  bool asleepInSend() const {
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(relay->pid()) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      std::string wchan;
      std::ifstream(t.path() / "wchan") >> wchan;
      if (wchan.find("sock_alloc_send") != std::string::npos ||
          wchan.find("wait_for_wmem") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Checks the pings: none lost from a second after the cause ended.
  void expectUnharmed(const std::vector<Ping>& pings, int64_t causeEnded) {
    size_t during = 0, lostDuring = 0, after = 0, lostAfter = 0;
    for (const auto& p : pings) {
      if (p.sentAt < causeEnded) {
        ++during;
        lostDuring += !p.answered;
      } else if (p.sentAt > causeEnded + 1'000'000'000 && p.sentAt < causeEnded + 1'800'000'000) {
        ++after;
        lostAfter += !p.answered;
      }
    }
    std::cout << "pings lost: " << lostDuring << " of " << during << " during, " << lostAfter
              << " of " << after << " from 1 s after; relay seen asleep in a send " << sleepsSeen
              << " times\n";
    EXPECT_GT(after, 0u);
    EXPECT_EQ(lostAfter, 0u) << "the other clients were still held up after the cause ended";
    EXPECT_EQ(sleepsSeen, 0) << "a relay thread slept in a send";
    // With room in the send buffer for what the trouble holds, nothing is
    // lost during it either; allow what the kernel drops when the pinger's
    // own queue overflows on a loaded host.
    EXPECT_LE(lostDuring, during / 100) << "the other clients lost answers during the trouble";
  }

  std::unique_ptr<Netns> r, c;
  std::unique_ptr<EchoTarget> target;
  std::unique_ptr<RelayProcess> relay;
  std::vector<std::unique_ptr<UdpPeer>> pingers;
  const net::UdpAddr relayAddr = literal("10.201.0.1:" + std::to_string(kPort));
  int sleepsSeen = 0;
};

// Answers to sources that nobody answers ARP for wait in the neighbour table
// until resolution fails, about 3 s, charged to the listening socket. The
// attack is sized so that what it holds fits in half the relay's buffer.
TEST_F(IsolationTest, SpoofedSourcesOnTheLinkHoldUpNobody) {
  constexpr int kSources = 200;
  constexpr size_t kBytes = 300, kHeld = 1280;  // a 300-byte answer as the kernel charges it
  const int perSecond =
      static_cast<int>(std::min<size_t>(kSources, relaySendBuffer() / 2 / (3 * kHeld)));
  std::vector<net::UniqueFd> spoofed;
  c->run([&] {
    for (int i = 0; i < kSources; ++i) {
      spoofed.push_back(transparentSocket("10.201.0." + std::to_string(50 + i), 40000));
      if (!spoofed.back()) return;
    }
  });
  if (spoofed.size() < kSources || !spoofed.back()) GTEST_SKIP() << "no IP_TRANSPARENT here";
  int64_t ended = 0;
  auto pings = pingAround(
      [&] {
        auto next = std::chrono::steady_clock::now();
        for (int n = 0; n < perSecond * 6; ++n) {
          sendOn(spoofed[n % kSources].get(), relayAddr, kBytes);
          next += std::chrono::microseconds(1'000'000 / perSecond);
          std::this_thread::sleep_until(next);
        }
      },
      ended);
  std::cout << perSecond << " spoofed requests a second for 6 s\n";
  expectUnharmed(pings, ended);
}

// Two clients stream 1,400-byte requests; their addresses are removed and
// the relay's neighbour entries for them forgotten, while the streams go on
// (as a target would go on answering): the answers now wait on ARP.
TEST_F(IsolationTest, ClientsThatVanishHoldUpNobody) {
  std::vector<net::UniqueFd> streams;
  c->run([&] {
    for (int i = 0; i < 2; ++i) {
      const std::string host = "10.201.0." + std::to_string(20 + i);
      ASSERT_TRUE(sh("ip addr add " + host + "/32 dev c0"));
      streams.push_back(transparentSocket(host, 41000));
    }
  });
  if (!streams.back()) GTEST_SKIP() << "no IP_TRANSPARENT here";
  // Each vanished client can hold up to unres_qlen_bytes in its queue.
  size_t unres = 0;
  r->run([&] { unres = kernelSetting("net.ipv4.neigh.r0.unres_qlen_bytes"); });
  const size_t vanishing = relaySendBuffer() / 2 >= 2 * unres ? 2 : 1;
  int64_t ended = 0;
  auto pings = pingAround(
      [&] {
        auto stream = [&](std::chrono::milliseconds span) {
          const auto until = std::chrono::steady_clock::now() + span;
          auto next = std::chrono::steady_clock::now();
          while (std::chrono::steady_clock::now() < until) {
            for (size_t i = 0; i < vanishing; ++i) sendOn(streams[i].get(), relayAddr, 1400);
            next += 500us;  // 2,000 a second each
            std::this_thread::sleep_until(next);
          }
        };
        stream(500ms);
        ASSERT_TRUE(
            c->exec("ip addr del 10.201.0.20/32 dev c0; ip addr del 10.201.0.21/32 dev c0"));
        ASSERT_TRUE(r->exec("ip neigh flush dev r0 to 10.201.0.20/31"));
        stream(4000ms);
      },
      ended);
  std::cout << vanishing << " clients vanished\n";
  expectUnharmed(pings, ended);
}

// One client behind a link shaped to 1 Mbit/s asks for 5,000 answers of
// 1,400 bytes a second; they wait in the shaper's queue, sized to half the
// relay's buffer as the kernel charges it.
TEST_F(IsolationTest, ASlowPathHoldsUpNobody) {
  const size_t queue = relaySendBuffer() / 2 * 1400 / 2304;  // bytes of packets, not of charge
  ASSERT_TRUE(
      r->exec("tc qdisc add dev r1 root tbf rate 1mbit burst 4kb limit " + std::to_string(queue)));
  std::unique_ptr<UdpPeer> slow;
  c->run([&] { slow = std::make_unique<UdpPeer>("10.202.0.2"); });
  const net::UdpAddr relayOnSlowLink = literal("10.202.0.1:" + std::to_string(kPort));
  int64_t ended = 0;
  auto pings = pingAround(
      [&] {
        const auto until = std::chrono::steady_clock::now() + 4s;
        auto next = std::chrono::steady_clock::now();
        const std::string request(1400, 'r');
        while (std::chrono::steady_clock::now() < until) {
          slow->sendTo(relayOnSlowLink, request);
          next += 200us;  // 5,000 a second
          std::this_thread::sleep_until(next);
          while (slow->recv(0ms)) {
          }
        }
      },
      ended);
  expectUnharmed(pings, ended);
}

}  // namespace
}  // namespace ferngate::test
