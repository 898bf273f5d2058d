// The pieces of the per-datagram path: formatting an address for a line,
// forming the session key and finding the session under it, and a failure
// in a storm of them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cerrno>

#include "net/addr.hpp"
#include "net/folded_log.hpp"
#include "udpproxy/udpproxy.hpp"

namespace {

using ferngate::net::UdpAddr;

UdpAddr mappedClient(uint32_t i) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(1024 + i % 60000));
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &sa.sin6_addr);
  sa.sin6_addr.s6_addr[14] = static_cast<uint8_t>(i >> 16);
  return UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

void BM_SessionKeyIpv4Mapped(benchmark::State& state) {
  const UdpAddr a = mappedClient(4242);
  char buf[UdpAddr::kMaxText];
  for (auto _ : state) benchmark::DoNotOptimize(a.format(buf));
}
BENCHMARK(BM_SessionKeyIpv4Mapped);

void BM_SessionKeyIpv6(benchmark::State& state) {
  const UdpAddr a = *ferngate::net::parseUdpAddr("[2001:db8:85a3::8a2e:370:7334]:40000");
  char buf[UdpAddr::kMaxText];
  for (auto _ : state) benchmark::DoNotOptimize(a.format(buf));
}
BENCHMARK(BM_SessionKeyIpv6);

// Forming the key plus the lookup, in a table of state.range(0) sessions.
void BM_KeyAndLookup(benchmark::State& state) {
  using ferngate::udpproxy::SessionKey;
  const auto n = static_cast<uint32_t>(state.range(0));
  ferngate::udpproxy::SessionTable table(0, ferngate::udpproxy::SessionKeyHash{0x1234});
  std::vector<UdpAddr> clients;
  for (uint32_t i = 0; i < n; ++i) {
    clients.push_back(mappedClient(i));
    table.emplace(SessionKey::of(clients.back()), nullptr);
  }
  uint32_t i = 0;
  for (auto _ : state) {
    auto it = table.find(SessionKey::of(clients[i++ % n]));
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_KeyAndLookup)->Arg(1)->Arg(1000)->Arg(50000);

// One failed send as a thread of the relay meets it in a storm: the socket
// layer's error, counted in that thread's own fold, within the second of
// the kind's last line (so no line is written). With 8 threads failing at
// once, each as the relay's threads do.
void BM_FailureInAStorm(benchmark::State& state) {
  using ferngate::net::Error;
  const UdpAddr local = *ferngate::net::parseUdpAddr("127.0.0.1:5353");
  const UdpAddr remote = *ferngate::net::parseUdpAddr("[2001:db8::53]:53");
  ferngate::net::FoldedLog log;
  constexpr int64_t now = 1'000'000'000'000;
  (void)log.failed("write", Error::onSocket("write", &local, &remote, "send", EAGAIN), now);
  for (auto _ : state) {
    auto lines =
        log.failed("write", Error::onSocket("write", &local, &remote, "send", EAGAIN), now + 1);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_FailureInAStorm)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
