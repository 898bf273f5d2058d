// The counters and their HTTP endpoint, on the built executable: counts that
// follow a known pattern of traffic, an endpoint that holds nothing up and
// answers bad requests properly, no TCP socket without the setting, and the
// folded lines of a target that is down adding up to what the counters say.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "support.hpp"

namespace ferngate::test {
namespace {

std::string http(uint16_t port, const std::string& request,
                 std::chrono::milliseconds timeout = 5000ms) {
  return httpRequest(port, request, timeout);
}

std::string get(uint16_t port, const std::string& path = "/metrics") {
  return http(port, "GET " + path + " HTTP/1.0\r\n\r\n");
}

int64_t sample(const std::string& exposition, const std::string& name) {
  return metricSample(exposition, name);
}

struct MetricsRelay {
  RunningRelay relay;
  uint16_t metricsPort;
};

MetricsRelay startWithMetrics(const net::UdpAddr& target) {
  const uint16_t port = freePort();
  auto relay = startRelay("127.0.0.1", target, {},
                          {{"FERNGATE_METRICS", "127.0.0.1:" + std::to_string(port)}});
  return {std::move(relay), port};
}

// A known pattern: two clients, a datagram cut each way, an empty one, a
// loop; every counter moves by exactly what it says.
TEST(MetricsTest, CountersFollowTheTraffic) {
  UdpPeer target;
  auto [relay, port] = startWithMetrics(target.addr());
  const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(relay.port));
  UdpPeer a, b;
  a.sendTo(to, "hello");  // 5 bytes up
  auto up = target.recv();
  ASSERT_TRUE(up);
  target.sendTo(up->from, "hi");                    // 2 bytes down
  target.sendTo(up->from, std::string(3000, 'd'));  // cut to 2048 down
  ASSERT_TRUE(a.recv());
  ASSERT_TRUE(a.recv());
  a.sendTo(to, std::string(3000, 'u'));  // cut to 2048 up
  ASSERT_TRUE(target.recv());
  b.sendTo(to, "");  // a second session, 0 bytes
  ASSERT_TRUE(target.recv());
  target.sendTo(to, "from the target");  // a loop: dropped
  const std::map<std::string, int64_t> want = {
      {"ferngate_sessions_active", 2},
      {"ferngate_sessions_created_total", 2},
      {"ferngate_sessions_swept_total", 0},
      {R"(ferngate_datagrams_total{direction="client_to_target"})", 3},
      {R"(ferngate_datagrams_total{direction="target_to_client"})", 2},
      {R"(ferngate_bytes_total{direction="client_to_target"})", 5 + 2048},
      {R"(ferngate_bytes_total{direction="target_to_client"})", 2 + 2048},
      {R"(ferngate_datagrams_cut_total{direction="client_to_target"})", 1},
      {R"(ferngate_datagrams_cut_total{direction="target_to_client"})", 1},
      {R"(ferngate_datagrams_dropped_total{reason="loop"})", 1},
      {R"(ferngate_datagrams_dropped_total{reason="no_session"})", 0},
      {R"(ferngate_datagrams_dropped_total{reason="send_to_target"})", 0},
      {R"(ferngate_datagrams_dropped_total{reason="send_to_client"})", 0},
      {R"(ferngate_session_failures_total{cause="descriptors"})", 0},
  };
  // The loop's datagram is counted once the relay has read it: wait for it.
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = get(port);
    return sample(text, R"(ferngate_datagrams_dropped_total{reason="loop"})") == 1;
  })) << text;
  for (const auto& [name, value] : want) EXPECT_EQ(sample(text, name), value) << name;
  EXPECT_NE(text.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(text.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_NE(text.find("# TYPE ferngate_datagrams_total counter"), std::string::npos);
}

// Clients that hold connections open, half a request sent, or that fill
// every connection the endpoint allows, hold up neither the relay nor, once
// they go, the endpoint.
TEST(MetricsTest, SlowScrapersHoldUpNothing) {
  EchoTarget target;
  auto [relay, port] = startWithMetrics(target.addr());
  const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(relay.port));
  const net::UdpAddr endpoint = literal("127.0.0.1:" + std::to_string(port));
  std::vector<net::UniqueFd> slow;
  for (int i = 0; i < 24; ++i) {  // more than the endpoint takes
    net::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(fd.get(), endpoint.sockaddrPtr(), endpoint.sockaddrLen()), 0);
    (void)!::send(fd.get(), "GET /metr", 9, MSG_NOSIGNAL);
    slow.push_back(std::move(fd));
  }
  UdpPeer client;
  for (int i = 0; i < 200; ++i) {
    const std::string payload = "ping " + std::to_string(i);
    client.sendTo(to, payload);
    auto got = client.recv();
    ASSERT_TRUE(got) << "the relay stalled behind the endpoint at " << i;
    EXPECT_EQ(got->payload, payload);
  }
  slow.clear();
  std::string text;
  EXPECT_TRUE(eventually([&] {
    text = get(port);
    return sample(text, R"(ferngate_datagrams_total{direction="target_to_client"})") == 200;
  })) << "the endpoint did not recover: "
      << text;
}

TEST(MetricsTest, BadRequestsGetTheirErrors) {
  EchoTarget target;
  auto [relay, port] = startWithMetrics(target.addr());
  const struct {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"another path", "GET /other HTTP/1.0\r\n\r\n", "HTTP/1.1 404"},
      {"POST", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405"},
      {"DELETE", "DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405"},
      {"no version", "GET /metrics\r\n\r\n", "HTTP/1.1 400"},
      {"a header too large",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 << 10, 'b') + "\r\n\r\n",
       "HTTP/1.1 431"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string reply = http(port, tc.request);
    EXPECT_EQ(reply.rfind(tc.status, 0), 0u) << reply.substr(0, 80);
  }
  EXPECT_NE(http(port, "HEAD /metrics HTTP/1.0\r\n\r\n").find("200 OK"), std::string::npos);
  EXPECT_FALSE(relay.process->wait(0ms)) << "the relay ended";
}

// Socket inodes of the TCP sockets in /proc/net/tcp{,6}.
std::set<std::string> tcpInodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f;
      for (int i = 0; i < 10 && fields >> f; ++i) {
      }
      inodes.insert(f);  // the tenth column
    }
  }
  return inodes;
}

// Without FERNGATE_METRICS the relay has UDP sockets only; with it, one TCP
// socket more, the endpoint's.
TEST(MetricsTest, NoTcpSocketWithoutTheSetting) {
  EchoTarget target;
  auto tcpSockets = [](pid_t pid) {
    const std::set<std::string> tcp = tcpInodes();
    size_t n = 0;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const std::string link = std::filesystem::read_symlink(e.path(), ec).string();
      std::smatch m;
      if (std::regex_match(link, m, std::regex(R"(socket:\[(\d+)\])")) && tcp.contains(m[1])) ++n;
    }
    return n;
  };
  auto plain = startRelay("127.0.0.1", target.addr());
  EXPECT_EQ(tcpSockets(plain.process->pid()), 0u);
  auto [withMetrics, port] = startWithMetrics(target.addr());
  ASSERT_FALSE(get(port).empty());
  EXPECT_EQ(tcpSockets(withMetrics.process->pid()), 1u) << "the check finds no TCP socket";
}

TEST(MetricsTest, BadSettingsAreFatal) {
  const uint16_t taken = freePort();
  const net::UdpAddr at = literal("127.0.0.1:" + std::to_string(taken));
  net::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(holder.get(), at.sockaddrPtr(), at.sockaddrLen()), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"9100", {"address 9100: missing port in address"}},
      {"[::1", {"address [::1: missing ']' in address"}},
      {at.toString(),
       {"ferngate initialized", "listen tcp " + at.toString() + ": bind: address already in use"}},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    RelayProcess relay({{"FERNGATE_TARGET", "127.0.0.1:9"},
                        {"FERNGATE_PORT", "127.0.0.1:" + std::to_string(freePort())},
                        {"FERNGATE_METRICS", value}});
    std::vector<std::string> got;
    for (const auto& l : relay.lines()) got.push_back(message(l));
    EXPECT_EQ(got, want);
    EXPECT_EQ(relay.wait(), 1);
  }
}

// With the target down every datagram fails, on the way up or as a refusal
// read back. Each kind of failure gives about a line a second, and the
// counts in those lines add up to what the counters say failed.
TEST(MetricsTest, ATargetThatIsDownGivesALineASecondAndEveryFailureCounted) {
  const uint16_t closed = freePort();
  auto [relay, port] = startWithMetrics(literal("127.0.0.1:" + std::to_string(closed)));
  const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(relay.port));
  UdpPeer client;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) {
    client.sendTo(to, "x");
    // Paced by the relay's own reading, so its listening queue never
    // overflows whatever net.core.rmem_max allows it: a drop there would be
    // counted only with a later datagram, and the last ones have none.
    if (i % 50 == 49) {
      ASSERT_TRUE(eventually([&] { return receiveQueued(relay.port) == 0u; }, 20s))
          << "the relay stopped reading at " << i;
    }
  }
  // Every datagram was read: relayed (and refused later), or failed on its way up.
  std::string text;
  ASSERT_TRUE(eventually(
      [&] {
        text = get(port);
        return sample(text, R"(ferngate_datagrams_total{direction="client_to_target"})") +
                   sample(text, R"(ferngate_datagrams_dropped_total{reason="send_to_target"})") ==
               10000;
      },
      20s))
      << text;
  const auto failures = [&](const std::string& metrics) {
    return std::pair{
        sample(metrics, R"(ferngate_datagrams_dropped_total{reason="send_to_target"})"),
        sample(metrics, R"(ferngate_read_errors_total{direction="target_to_client"})")};
  };
  auto [sendFailed, readFailed] = failures(text);
  // The pending counts come within about a second of the failures ending.
  const std::regex folded(R"(^(write|read) udp \S+: (send|recv): connection refused)"
                          R"(( \(and ([0-9,]+) more in [0-9]+ s\))?$)");
  int64_t writes = 0, reads = 0, lines = 0;
  for (;;) {
    while (writes < sendFailed || reads < readFailed) {
      auto l = relay.process->line(3000ms);
      ASSERT_TRUE(l) << "counted " << writes << " of " << sendFailed << " send failures and "
                     << reads << " of " << readFailed << " read failures";
      std::smatch m;
      const std::string msg = message(*l);
      ASSERT_TRUE(std::regex_match(msg, m, folded)) << *l;
      std::string more = m[4];
      std::erase(more, ',');
      (m[1] == "write" ? writes : reads) += 1 + (more.empty() ? 0 : std::stoll(more));
      ++lines;
    }
    // The refusal of the last datagrams may have been read after the counts
    // were taken: once the lines have caught up, take them again.
    const auto settled = failures(get(port));
    if (settled == std::pair{sendFailed, readFailed}) break;
    std::tie(sendFailed, readFailed) = settled;
  }
  EXPECT_EQ(writes, sendFailed);
  EXPECT_EQ(reads, readFailed);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << sendFailed << " send and " << readFailed << " read failures in " << lines
            << " lines over " << seconds << " s\n";
  EXPECT_LE(lines, 2 * (static_cast<int64_t>(seconds) + 2)) << "more than a line a second";
  EXPECT_FALSE(relay.process->line(1500ms)) << "a line counted failures that never happened";
}

}  // namespace
}  // namespace ferngate::test
