// The pieces of the per-datagram path: forming the session key and finding
// the session under it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include "net/addr.hpp"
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

// Key formatting plus the lookup, in a table of state.range(0) sessions.
void BM_KeyAndLookup(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  ferngate::udpproxy::SessionTable table;
  std::vector<UdpAddr> clients;
  for (uint32_t i = 0; i < n; ++i) {
    clients.push_back(mappedClient(i));
    table.emplace(clients.back().toString(), nullptr);
  }
  char buf[UdpAddr::kMaxText];
  uint32_t i = 0;
  for (auto _ : state) {
    const UdpAddr& c = clients[i++ % n];
    auto it = table.find(std::string_view(buf, c.format(buf)));
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_KeyAndLookup)->Arg(1)->Arg(1000)->Arg(50000);

}  // namespace
