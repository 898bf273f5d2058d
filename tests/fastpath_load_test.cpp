// The kernel fast path under load, between three hosts of the test's own:
// with the relay's host the bottleneck, the kernel takes over every session.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fastpath_hosts.hpp"
#include "support.hpp"

namespace ferngate::test {
namespace {

class FastPathLoadTest : public ThreeHosts {};

// The relay's host on one CPU, its receive work there too (RPS), so that
// the relay is the bottleneck: 64 clients keeping 8 datagrams in flight
// each. The kernel takes over the sessions all the same, in order: after
// the first second nearly everything up is carried.
TEST_P(FastPathLoadTest, UnderLoadTheKernelTakesOverEverySession) {
  const Hosts& h = GetParam();
  constexpr uint16_t kPort = 5601;
  const std::vector<int> cpus = allowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs: one for the relay's host alone";
  const int cpu = cpus.front();
  // R's receive work on its CPU, C's and T's on the others.
  unsigned long long others = 0;
  for (size_t i = 1; i < cpus.size() && cpus[i] < 64; ++i) others |= 1ULL << cpus[i];
  char relayMask[32], otherMask[32];
  std::snprintf(relayMask, sizeof relayMask, "%llx", 1ULL << cpu);
  std::snprintf(otherMask, sizeof otherMask, "%llx", others);
  for (const auto& [ns, dev, mask] : {std::tuple{r.get(), "r0", relayMask},
                                      {r.get(), "r1", relayMask},
                                      {c.get(), "c0", otherMask},
                                      {t.get(), "t0", otherMask}}) {
    ASSERT_TRUE(ns->exec(std::string("echo ") + mask + " > /sys/class/net/" + dev +
                         "/queues/rx-0/rps_cpus"))
        << dev;
  }
  if (auto refused = startCarryingRelay(kPort, 7354, RelayLimits{.cpus = {cpu}}))
    GTEST_SKIP() << *refused;
  auto counts = [&] {
    std::string text;
    r->run([&] { text = scrape(7354); });
    return std::pair{
        metricSample(text, "ferngate_datagrams_total{direction=\"client_to_target\"}"),
        metricSample(text, "ferngate_kernel_datagrams_total{direction=\"client_to_target\"}")};
  };

  constexpr int kFlows = 64, kWindow = 8;
  const net::UdpAddr to = at(h.relayAddrs[0], kPort);
  std::vector<std::unique_ptr<UdpPeer>> flows;
  c->run([&] {
    for (int i = 0; i < kFlows; ++i) flows.push_back(std::make_unique<UdpPeer>(h.clientAddr));
  });
  std::vector<pollfd> fds;
  for (const auto& f : flows) fds.push_back({f->fd(), POLLIN, 0});
  std::vector<int64_t> echoed(kFlows, 0), sinceMark(kFlows, 0);
  for (const auto& f : flows) {
    for (int w = 0; w < kWindow; ++w) f->sendTo(to, "window");
  }
  std::pair<int64_t, int64_t> mark{};
  const auto start = std::chrono::steady_clock::now();
  bool marked = false;
  char buf[64];
  for (auto now = start; now - start < 3s; now = std::chrono::steady_clock::now()) {
    if (!marked && now - start >= 1s) {
      mark = counts();
      marked = true;
    }
    if (::poll(fds.data(), fds.size(), 100) <= 0) {
      // A datagram lost: its flow sends another, so the window stays full.
      for (const auto& f : flows) f->sendTo(to, "window");
      continue;
    }
    for (int i = 0; i < kFlows; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      while (::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        ++echoed[i];
        if (marked) ++sinceMark[i];
        flows[i]->sendTo(to, "window");
      }
    }
  }
  const auto end = counts();
  const int64_t up = end.first - mark.first, carried = end.second - mark.second;
  ASSERT_GT(up, 0);
  EXPECT_GE(carried * 100, up * 95) << carried << " of " << up << " carried after the first second";
  for (int i = 0; i < kFlows; ++i) EXPECT_GT(sinceMark[i], 0) << "flow " << i << " stalled";
}

INSTANTIATE_TEST_SUITE_P(Families, FastPathLoadTest, threeHostsFamilies(), familyName);

}  // namespace
}  // namespace ferngate::test
