// The listening group the shards share: it holds its address against every
// other binder, sends one client always to one socket, and never to a
// socket that joins it from outside.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <array>
#include <map>
#include <set>

#include "net/cpus.hpp"
#include "net/udp.hpp"
#include "support.hpp"

namespace ferngate::net {
namespace {

using namespace std::chrono_literals;
using test::literal;
using test::UdpPeer;

constexpr size_t kGroup = 4;

// Whether the host has an IPv6 loopback to test on.
bool haveIpv6() {
  return UdpSocket::listen(literal("[::1]:0")).has_value();
}

// A socket of another program of the same user that joins the group with
// SO_REUSEPORT, as the kernel allows.
UniqueFd joinFromOutside(const UdpAddr& at) {
  const UdpAddr bindTo = at.unmapped();
  UniqueFd fd(::socket(bindTo.sockaddrPtr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (bindTo.sockaddrPtr()->sa_family == AF_INET6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  EXPECT_EQ(::bind(fd.get(), bindTo.sockaddrPtr(), bindTo.sockaddrLen()), 0)
      << "the kernel refused the outside socket: " << errnoMessage(errno);
  return fd;
}

TEST(ShardGroupTest, TheAddressIsHeldAgainstEveryOtherBinder) {
  const uint16_t port = test::freePort();
  const UdpAddr at = literal("127.0.0.1:" + std::to_string(port));
  const std::string taken =
      "listen udp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use";
  for (const bool holderIsGroup : {false, true}) {
    for (const bool newcomerIsGroup : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "holder group " << holderIsGroup << ", newcomer group " << newcomerIsGroup);
      std::optional<UdpSocket> plain;
      std::vector<UdpSocket> group;
      if (holderIsGroup) {
        auto held = UdpSocket::listenGroup(at, kGroup, SteeringKey::random());
        ASSERT_TRUE(held) << held.error().text();
        group = std::move(*held);
      } else {
        auto held = UdpSocket::listen(at);
        ASSERT_TRUE(held) << held.error().text();
        plain.emplace(std::move(*held));
      }
      const auto refusal = [](const auto& result) {
        return result ? std::string("bound") : result.error().text();
      };
      EXPECT_EQ(newcomerIsGroup ? refusal(UdpSocket::listenGroup(at, kGroup, SteeringKey::random()))
                                : refusal(UdpSocket::listen(at)),
                taken);
    }
  }
}

// Clients from several addresses and ports, each sending a few datagrams:
// each client's all reach one socket of the group, the one that steer()
// names, the clients spread over more than one, and the outside socket gets
// none.
TEST(ShardGroupTest, EachClientGoesToOneSocketAndNoneOutside) {
  struct Case {
    const char* listen;
    std::vector<const char*> clientHosts;
    bool ipv6;
  };
  const Case cases[] = {
      {"127.0.0.1:0", {"127.0.0.1", "127.0.0.2"}, false},
      {"[::1]:0", {"::1"}, true},
      {":0", {"127.0.0.1", "::1"}, true},  // dual-stack: both headers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    if (c.ipv6 && !haveIpv6()) continue;
    const SteeringKey key = SteeringKey::random();
    auto group = UdpSocket::listenGroup(literal(c.listen), kGroup, key);
    ASSERT_TRUE(group) << group.error().text();
    const UdpAddr bound = group->front().localAddr();
    const UniqueFd outsider = joinFromOutside(bound);
    std::vector<std::unique_ptr<UdpPeer>> clients;
    for (int i = 0; i < 48; ++i) {
      clients.push_back(std::make_unique<UdpPeer>(c.clientHosts[i % c.clientHosts.size()]));
    }
    constexpr int kEach = 4;
    for (int round = 0; round < kEach; ++round) {
      for (const auto& client : clients) {
        const bool six = client->addr().family() == AF_INET6;
        client->sendTo(bound.isUnspecified()
                           ? literal((six ? "[::1]:" : "127.0.0.1:") + std::to_string(bound.port()))
                           : bound,
                       "d");
      }
    }
    std::map<std::string, std::set<size_t>> socketsOf;  // client -> group sockets it reached
    size_t arrived = 0;
    std::array<std::byte, 16> buf;
    for (size_t s = 0; s < group->size(); ++s) {
      for (;;) {
        UdpAddr from;
        auto n = (*group)[s].readFromIfAny(buf, from);
        ASSERT_TRUE(n) << n.error().text();
        if (!*n) break;
        socketsOf[from.unmapped().toString()].insert(s);
        // The socket the kernel chose is the one the relay computes.
        EXPECT_EQ(steer(key, from, kGroup), s) << from.toString();
        ++arrived;
      }
    }
    EXPECT_FALSE(test::readableWithin(outsider.get(), 0ms)) << "the outside socket took a client";
    EXPECT_EQ(arrived, clients.size() * kEach);
    std::set<size_t> used;
    for (const auto& [client, sockets] : socketsOf) {
      EXPECT_EQ(sockets.size(), 1u) << client << " reached several sockets";
      used.insert(sockets.begin(), sockets.end());
    }
    EXPECT_GT(used.size(), 1u) << "every client went to one socket";
  }
}

TEST(CpusTest, QuotaTexts) {
  const struct {
    const char* text;
    std::optional<size_t> cpus;
  } cases[] = {
      {"150000 100000", 2},  // one and a half CPUs: a second shard for the half
      {"100000 100000", 1},        {"50000 100000", 1},
      {"800000 100000", 8},        {"max 100000", std::nullopt},  // v2: no limit
      {"-1 100000", std::nullopt},                                // v1: no limit
      {"0 100000", std::nullopt},  {"100000", std::nullopt},
      {"", std::nullopt},          {"1x 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quotaCpus(c.text), c.cpus) << '"' << c.text << '"';
}

// The shards follow the affinity mask of the thread that counts: pinned to
// one CPU, it counts one, whatever the host has and any quota allows.
TEST(CpusTest, UsableCpusFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const std::vector<int> cpus = test::allowedCpus();
  ASSERT_FALSE(cpus.empty());
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus.back(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const size_t pinned = usableCpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_LE(usableCpus(), static_cast<size_t>(CPU_COUNT(&saved)));
}

}  // namespace
}  // namespace ferngate::net
