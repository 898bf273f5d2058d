// A real recursive resolver through the relay: unbound forwards a zone to
// nsd through it, taking a fresh source port for every query, in a network
// namespace whose port range is small, so that the relay's room fills many
// times over; and unbound behind the relay on a port where it reads the
// PROXY protocol, seeing each client's own address. Skipped, with the
// reason, where unbound or nsd is missing (Debian's unbound and nsd) or
// namespaces cannot be had.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support.hpp"

namespace ferngate::test {
namespace {

// A DNS query for `name` (type A, class IN) with id `id`.
std::string query(const std::string& name, uint16_t id) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
  for (size_t at = 0; at < name.size();) {
    const size_t dot = std::min(name.find('.', at), name.size());
    q += static_cast<char>(dot - at);
    q += name.substr(at, dot - at);
    at = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null").c_str()) == 0;
}

void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(ResolverTest, UnboundThroughTheRelayGetsEveryAnswerWhenThePortsRunOut) {
  if (!have("unbound") || !have("nsd")) GTEST_SKIP() << "needs unbound and nsd (Debian's packages)";
  if (::geteuid() != 0) GTEST_SKIP() << "nsd and unbound are run as root here";
  char tmpl[] = "/tmp/ferngate-resolver-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  auto why = inNewNamespace([&] {
    {
      std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
      range << "40000 40299";
    }
    const uint16_t nsdPort = freePort(), unboundPort = freePort();
    write(dir / "test.zone",
          "$ORIGIN test.\n$TTL 60\n"
          "@ IN SOA ns.test. admin.test. 1 3600 600 86400 60\n"
          "@ IN NS ns.test.\nns IN A 192.0.2.1\n* IN A 192.0.2.2\n");
    write(dir / "nsd.conf", "server:\n  ip-address: 127.0.0.1\n  port: " + std::to_string(nsdPort) +
                                "\n  username: \"\"\n  chroot: \"\"\n  database: \"\"\n"
                                "  zonelistfile: \"" +
                                (dir / "zone.list").string() + "\"\n  xfrdfile: \"" +
                                (dir / "xfrd.state").string() +
                                "\"\n  pidfile: \"\"\n  server-count: 1\n  verbosity: 0\n"
                                "remote-control:\n  control-enable: no\n"
                                "zone:\n  name: test\n  zonefile: \"" +
                                (dir / "test.zone").string() + "\"\n");
    Child nsd({"nsd", "-d", "-c", (dir / "nsd.conf").string()});
    // The relay, with its timings scaled down a hundredfold (idle limit
    // 3.6 s, sweeps every 0.6 s, floor 0.2 s, ports held 0.2 s after a
    // session is removed), in front of nsd.
    auto relay = startRelay("127.0.0.1", literal("127.0.0.1:" + std::to_string(nsdPort)),
                            {.nofile = std::nullopt, .binary = FERNGATE_TESTRELAY_BIN},
                            {{"FERNGATE_TEST_SWEEP_MS", "600"},
                             {"FERNGATE_TEST_IDLE_MS", "3600"},
                             {"FERNGATE_TEST_FLOOR_MS", "200"},
                             {"FERNGATE_TEST_RETIRE_MS", "200"}});
    write(dir / "unbound.conf",
          "server:\n  interface: 127.0.0.1\n  port: " + std::to_string(unboundPort) +
              "\n  do-ip6: no\n  do-tcp: no\n  do-daemonize: no\n  chroot: \"\"\n"
              "  username: \"\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n"
              "  num-threads: 1\n  access-control: 127.0.0.0/8 allow\n"
              "  do-not-query-localhost: no\n  module-config: \"iterator\"\n"
              "  qname-minimisation: no\n  msg-cache-size: 0\n  rrset-cache-size: 0\n"
              // test. is one of the names unbound answers itself by default.
              "  local-zone: \"test.\" nodefault\n"
              "  directory: \"" +
              dir.string() +
              "\"\n"
              "forward-zone:\n  name: \"test.\"\n  forward-addr: 127.0.0.1@" +
              std::to_string(relay.port) + "\n");
    Child unbound({"unbound", "-d", "-c", (dir / "unbound.conf").string()});
    const net::UdpAddr resolver = literal("127.0.0.1:" + std::to_string(unboundPort));
    UdpPeer client;
    ASSERT_TRUE(eventually(
        [&] {
          client.sendTo(resolver, query("ready.test", 1));
          return client.recv(200ms).has_value();
        },
        20s))
        << "unbound never answered";
    while (client.recv(0ms)) {
    }
    // Unique names at 150 a second, twice what 300 ports sustain at these
    // timings (300 / 4.2 s), for 2,000 names: the room fills seven times.
    constexpr int kNames = 2000, kInFlight = 32;
    constexpr auto kEvery = std::chrono::microseconds(1'000'000 / 150);
    std::vector<std::unique_ptr<UdpPeer>> askers;
    for (int i = 0; i < kInFlight; ++i) askers.push_back(std::make_unique<UdpPeer>());
    std::vector<int> rcodes(kNames, -1);
    auto next = std::chrono::steady_clock::now();
    int failed = 0;  // a relay that drops queries fails fast, not after all of them
    for (int i = 0; i < kNames && failed < 64; i += kInFlight) {
      for (int k = 0; k < kInFlight && i + k < kNames; ++k) {
        std::this_thread::sleep_until(next);
        next += kEvery;
        askers[k]->sendTo(
            resolver, query("q" + std::to_string(i + k) + ".test", static_cast<uint16_t>(i + k)));
      }
      for (int k = 0; k < kInFlight && i + k < kNames; ++k) {
        auto got = askers[k]->recv(5s);  // unbound answers SERVFAIL when it gives up
        if (got && got->payload.size() >= 4) {
          rcodes[i + k] = static_cast<unsigned char>(got->payload[3]) & 0x0f;
        }
        failed += rcodes[i + k] != 0;
      }
    }
    int noerror = 0, servfail = 0, none = 0;
    for (int r : rcodes) {
      noerror += r == 0;
      servfail += r == 2;
      none += r < 0;
    }
    std::cout << noerror << " NOERROR, " << servfail << " SERVFAIL, " << none << " unanswered of "
              << kNames << "\n";
    EXPECT_EQ(noerror, kNames);
  });
  std::filesystem::remove_all(dir);
  if (why) GTEST_SKIP() << "no network namespace here: " << *why;
}

// unbound reads a PROXY v2 header on its port, as a resolver behind a relay
// must to know its clients: with FERNGATE_CLIENT_ADDRESS=proxy-v2, its log
// names each client's own address and port, and its access control answers
// the clients it allows and refuses the one it refuses, as if they had
// asked it directly, for IPv4 and IPv6 clients of a wildcard listener and
// of one bound to an address. (unbound checks the socket's peer as well:
// the relay's own 127.0.0.1 is allowed.)
TEST(ResolverTest, UnboundBehindTheProxyHeaderSeesEachClient) {
  if (!have("unbound")) GTEST_SKIP() << "needs unbound (Debian's package)";
  char tmpl[] = "/tmp/ferngate-proxied-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const uint16_t port = freePort();
  const std::string p = std::to_string(port);
  write(dir / "unbound.conf",
        "server:\n  interface: 127.0.0.1@" + p + "\n  interface: ::1@" + p +
            "\n  proxy-protocol-port: " + p +
            "\n  do-ip6: yes\n  do-tcp: no\n  do-daemonize: no\n  chroot: \"\"\n"
            "  username: \"\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"" +
            (dir / "unbound.log").string() +
            "\"\n  num-threads: 1\n  verbosity: 4\n  log-queries: yes\n"
            "  access-control: 0.0.0.0/0 refuse\n  access-control: ::0/0 refuse\n"
            "  access-control: 127.0.0.1/32 allow\n  access-control: 127.0.0.2/32 allow\n"
            "  access-control: 127.0.0.3/32 refuse\n  access-control: ::1/128 allow\n"
            "  local-zone: \"test.\" static\n  local-data: \"a.test. A 192.0.2.1\"\n"
            "  directory: \"" +
            dir.string() + "\"\n");
  Child unbound({"unbound", "-d", "-c", (dir / "unbound.conf").string()});
  const net::UdpAddr target = literal("127.0.0.1:" + p);
  const auto rcode = [](const UdpPeer& asker, const net::UdpAddr& to,
                        std::chrono::milliseconds wait) {
    asker.sendTo(to, query("a.test", 7));
    auto got = asker.recv(wait);
    return got && got->payload.size() >= 4 ? static_cast<unsigned char>(got->payload[3]) & 0x0f
                                           : -1;
  };
  for (const char* listen : {"", "127.0.0.1"}) {
    SCOPED_TRACE(std::string("listening on '") + listen + "'");
    const bool wildcard = *listen == '\0';
    auto relay = startRelay(listen, target, {}, {{"FERNGATE_CLIENT_ADDRESS", "proxy-v2"}});
    const net::UdpAddr v4 = literal("127.0.0.1:" + std::to_string(relay.port));
    const net::UdpAddr v6 = literal("[::1]:" + std::to_string(relay.port));
    UdpPeer allowed("127.0.0.2"), refused("127.0.0.3"), six("::1");
    ASSERT_TRUE(eventually([&] { return rcode(allowed, v4, 200ms) == 0; }, 20s))
        << "unbound never answered through the relay";
    EXPECT_EQ(rcode(refused, v4, 5s), 5) << "REFUSED, by the client's own address";
    if (wildcard) {
      EXPECT_EQ(rcode(six, v6, 5s), 0);
    }
    // What unbound logs: the queries it answered, by client address, and
    // the one it refused, with address and port.
    const std::string refusedAt =
        "refused query from 127.0.0.3 port " + std::to_string(refused.port());
    std::string log;
    EXPECT_TRUE(eventually(
        [&] {
          std::stringstream text;
          text << std::ifstream(dir / "unbound.log").rdbuf();
          log = text.str();
          return log.find(refusedAt) != std::string::npos;
        },
        5s))
        << log;
    EXPECT_NE(log.find("info: 127.0.0.2 a.test. A IN"), std::string::npos);
    if (wildcard) {
      EXPECT_NE(log.find("info: ::1 a.test. A IN"), std::string::npos);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ferngate::test
