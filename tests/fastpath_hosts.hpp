// What the fast path's tests share: a BPF file system for the pins, and
// three hosts in network namespaces (clients, the relay's host, the
// target's) joined by veths, for the tests that cross hosts.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "net/fastpath.hpp"
#include "support.hpp"

namespace ferngate::test {

// A BPF file system of the test's own, for the pins.
class PinsFolder {
 public:
  PinsFolder() {
    char dirTemplate[] = "/tmp/ferngate-pins-XXXXXX";
    if (::mkdtemp(dirTemplate) != nullptr) path = dirTemplate;
  }
  ~PinsFolder() {
    ::umount2(path.c_str(), MNT_DETACH);
    std::filesystem::remove(path);
  }
  PinsFolder(const PinsFolder&) = delete;
  PinsFolder& operator=(const PinsFolder&) = delete;
  std::string path;
};

// Clients (C), the relay's host (R) and the target's (T), each a network
// namespace, C and T joined to R by veth pairs whose checksum offloads are
// off: every datagram carries a checksum computed in full, and each host
// verifies what it receives, so a checksum the program got wrong is a
// datagram dropped and counted (InCsumErrors). R has two addresses on the
// clients' side, and the relay listens on every address.
struct Hosts {
  const char* family;
  std::string relayAddrs[2], clientAddr, relayOut, targetAddr, prefix, nodad;
  std::string snmp;  // "Udp" or "Udp6"
};

inline void PrintTo(const Hosts& h, std::ostream* os) {
  *os << h.family;
}

class ThreeHosts : public ::testing::TestWithParam<Hosts> {
 protected:
  void SetUp() override {
    if (!net::fastPathBuilt()) GTEST_SKIP() << "built without the fast path (clang, libbpf-dev)";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: namespaces, CAP_BPF and CAP_NET_ADMIN";
    if (!sh("command -v ip") || !sh("command -v tc")) GTEST_SKIP() << "needs iproute2";
    const Hosts& h = GetParam();
    const std::string tag = "fgf" + std::to_string(::getpid());
    c = std::make_unique<Netns>(tag + "c");
    r = std::make_unique<Netns>(tag + "r");
    t = std::make_unique<Netns>(tag + "t");
    if (!c->ok() || !r->ok() || !t->ok())
      GTEST_SKIP() << "no network namespace to set up here (ip netns, CAP_NET_ADMIN)";
    ASSERT_TRUE(sh("ip link add r0 netns " + r->id() + " type veth peer name c0 netns " + c->id()));
    ASSERT_TRUE(sh("ip link add r1 netns " + r->id() + " type veth peer name t0 netns " + t->id()));
    for (const auto& [ns, dev] :
         {std::pair{c.get(), "c0"}, {r.get(), "r0"}, {r.get(), "r1"}, {t.get(), "t0"}}) {
      ASSERT_TRUE(ns->checksumsInSoftware(dev)) << dev;
    }
    const std::string p = "/" + h.prefix + " dev ";
    ASSERT_TRUE(c->exec("ip addr add " + h.clientAddr + p + "c0" + h.nodad +
                        " && ip link set c0 up && ip route add default via " + h.relayAddrs[0]));
    ASSERT_TRUE(r->exec("ip addr add " + h.relayAddrs[0] + p + "r0" + h.nodad + " && ip addr add " +
                        h.relayAddrs[1] + p + "r0" + h.nodad + " && ip link set r0 up && " +
                        "ip addr add " + h.relayOut + p + "r1" + h.nodad +
                        " && ip link set r1 up"));
    ASSERT_TRUE(t->exec("ip addr add " + h.targetAddr + p + "t0" + h.nodad +
                        " && ip link set t0 up && ip route add default via " + h.relayOut));
    // A veth sends nothing until the kernel has seen its carrier come up
    // (its queue discards meanwhile), which it does in its own time.
    for (const auto& [ns, dev] :
         {std::pair{c.get(), "c0"}, {r.get(), "r0"}, {r.get(), "r1"}, {t.get(), "t0"}}) {
      ASSERT_TRUE(eventually(
          [&] {
            return ns->exec(std::string("ip -o link show dev ") + dev + " | grep -q \"state UP\"");
          },
          10s))
          << dev;
    }
    t->run([&] { target = std::make_unique<EchoTarget>(h.targetAddr, /*record=*/true); });
  }

  void TearDown() override {
    relay.reset();  // killed by its pid, before its namespace goes
    target.reset();
  }

  // Starts the relay in R on every address's `port`, its metrics on R's
  // 127.0.0.1:`metricsPort`, its fast path on both veths, and waits until
  // it serves. The fast path's line where the kernel does not carry (the
  // caller skips), else nothing.
  std::optional<std::string> startCarryingRelay(uint16_t port, uint16_t metricsPort,
                                                RelayLimits limits = {}) {
    r->run([&] {
      relay = std::make_unique<RelayProcess>(
          std::map<std::string, std::string>{
              {"FERNGATE_TARGET", target->addr().toString()},
              {"FERNGATE_PORT", ":" + std::to_string(port)},
              {"FERNGATE_METRICS", "127.0.0.1:" + std::to_string(metricsPort)},
              {"FERNGATE_FASTPATH", "r0,r1"},
              {"FERNGATE_FASTPATH_PINS", pins.path}},
          limits);
    });
    std::optional<std::string> said;
    for (auto line = relay->line(20s); line && !said; line = relay->line()) {
      if (message(*line).starts_with("fast path: ")) said = message(*line);
    }
    if (!said) return "no fast path line";
    if (!said->starts_with("fast path: established")) return said;
    bool serving = false;
    r->run([&] { serving = eventually([&] { return relay->serving(port); }); });
    EXPECT_TRUE(serving);
    return std::nullopt;
  }

  static net::UdpAddr at(const std::string& host, uint16_t port) {
    return literal(host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                       : host + ":" + std::to_string(port));
  }

  std::unique_ptr<Netns> c, r, t;
  std::unique_ptr<EchoTarget> target;
  std::unique_ptr<RelayProcess> relay;
  PinsFolder pins;
};

// Both families' addresses for ThreeHosts: INSTANTIATE_TEST_SUITE_P(Families,
// SUITE, threeHostsFamilies(), familyName).
inline auto threeHostsFamilies() {
  return ::testing::Values(Hosts{"IPv4",
                                 {"10.207.0.1", "10.207.0.5"},
                                 "10.207.0.2",
                                 "10.208.0.1",
                                 "10.208.0.2",
                                 "24",
                                 "",
                                 "Udp"},
                           Hosts{"IPv6",
                                 {"fd00:207::1", "fd00:207::5"},
                                 "fd00:207::2",
                                 "fd00:208::1",
                                 "fd00:208::2",
                                 "64",
                                 " nodad",
                                 "Udp6"});
}
inline std::string familyName(const ::testing::TestParamInfo<Hosts>& info) {
  return info.param.family;
}

}  // namespace ferngate::test
