// The counters and their HTTP endpoint, on the built executable: counts that
// follow a known pattern of traffic, an endpoint that holds nothing up and
// answers bad requests properly, no TCP socket without the setting, and the
// folded lines of a target that is down adding up to what the counters say.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

// A sample that need not be whole; NaN when absent.
double realSample(const std::string& exposition, const std::string& name) {
  const size_t at = exposition.find("\n" + name + " ");
  if (at == std::string::npos) return std::nan("");
  return std::stod(exposition.substr(at + name.size() + 2));
}

// User and system CPU time of process `pid`, from /proc/PID/stat.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime and stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
  // Each thread counts a datagram once it has sent it, so the target can
  // have it before it is counted, and the loop's datagram is counted once
  // the relay has read it: wait until the counts are in.
  std::string text;
  const auto allIn = [&] {
    text = get(port);
    return std::all_of(want.begin(), want.end(),
                       [&](const auto& w) { return sample(text, w.first) == w.second; });
  };
  EXPECT_TRUE(eventually(allIn));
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
  // The daemon frees their places as it sees them close; where it has not
  // (a close it has yet to read), the endpoint cuts a connection without
  // its head 5 s after it came: the wait covers that, a try at a time.
  std::string text;
  EXPECT_TRUE(eventually(
      [&] {
        text = http(port, "GET /metrics HTTP/1.0\r\n\r\n", 1000ms);
        return sample(text, R"(ferngate_datagrams_total{direction="target_to_client"})") == 200;
      },
      15s))
      << "the endpoint did not recover: " << text;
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
      {"a request line too long", "GET /" + std::string(64 << 10, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414"},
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

// /health beside /metrics, as a balancer's check reads it: 200 and what the
// relay serves with, never cached; 503 and why once a drain has begun, the
// relay serving on.
TEST(MetricsTest, HealthSaysWhetherTheRelayServes) {
  EchoTarget target;
  auto [relay, port] = startWithMetrics(target.addr());
  std::string reply;
  EXPECT_TRUE(eventually([&] {
    reply = http(port, "GET /health HTTP/1.0\r\n\r\n");
    return reply.starts_with("HTTP/1.1 200");
  })) << reply;
  EXPECT_NE(reply.find("\r\n\r\nserving: "), std::string::npos) << reply;
  EXPECT_NE(reply.find("Cache-Control: no-store"), std::string::npos) << reply;
  EXPECT_NE(http(port, "HEAD /health HTTP/1.0\r\n\r\n").find("200 OK"), std::string::npos);
  ASSERT_EQ(::kill(relay.process->pid(), SIGUSR1), 0);
  EXPECT_TRUE(eventually([&] {
    reply = http(port, "GET /health HTTP/1.0\r\n\r\n");
    return reply.starts_with("HTTP/1.1 503");
  })) << reply;
  EXPECT_NE(reply.find("\r\n\r\ndraining since "), std::string::npos) << reply;
  UdpPeer client;
  client.sendTo(literal("127.0.0.1:" + std::to_string(relay.port)), "drained?");
  EXPECT_TRUE(client.recv(5s)) << "not served while draining";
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

// The endpoint is TCP, so a service name in its address is a TCP one:
// "http" (80/tcp, with no UDP entry) is port 80. In a namespace of its own,
// where port 80 is free.
TEST(MetricsTest, AServiceNameIsLookedUpAsTcp) {
  auto why = inNewNamespace([] {
    UdpPeer target;
    auto relay =
        startRelay("127.0.0.1", target.addr(), {}, {{"FERNGATE_METRICS", "127.0.0.1:http"}});
    EXPECT_NE(scrape(80).find("ferngate_build_info"), std::string::npos);
  });
  if (why) GTEST_SKIP() << "no network namespace here: " << *why;
}

// The capacity gauges and the process's own figures, as a scrape shows them
// beside what the kernel says of the same process.
TEST(MetricsTest, RoomAndProcessFiguresAreTheRelaysOwn) {
  EchoTarget target;
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const uint16_t port = freePort();
  auto relay = startRelay("127.0.0.1", target.addr(), {.nofile = 3000},
                          {{"FERNGATE_METRICS", "127.0.0.1:" + std::to_string(port)}});
  const double after =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const pid_t pid = relay.process->pid();
  const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(relay.port));
  std::vector<std::unique_ptr<UdpPeer>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<UdpPeer>());
    clients.back()->sendTo(to, "hi");
    ASSERT_TRUE(clients.back()->recv());
  }
  const double cpuBefore = cpuSeconds(pid);
  const std::string text = get(port);
  const double cpuAfter = cpuSeconds(pid);
  const size_t fds = openDescriptors(pid);
  const int64_t room = sample(text, "ferngate_sessions_room");
  // 3,000 descriptors less the relay's own and the margin.
  EXPECT_GT(room, 2000);
  EXPECT_LT(room, 3000);
  EXPECT_EQ(sample(text, "ferngate_sessions_room_left"), room - 5) << text;
  EXPECT_EQ(sample(text, "process_max_fds"), 3000);
  // The scrape's own connection may be open at the one count and not the other.
  EXPECT_NEAR(static_cast<double>(sample(text, "process_open_fds")), static_cast<double>(fds), 1);
  const double rss = static_cast<double>(sample(text, "process_resident_memory_bytes"));
  const double vmRss = static_cast<double>(statusField(pid, "VmRSS:")) * 1024;
  EXPECT_GT(rss, vmRss / 2);
  EXPECT_LT(rss, vmRss * 2);
  EXPECT_GE(sample(text, "process_virtual_memory_bytes"), static_cast<int64_t>(rss));
  const double start = realSample(text, "process_start_time_seconds");
  // The kernel counts the start in clock ticks (10 ms).
  EXPECT_GE(start, before - 0.05);
  EXPECT_LE(start, after + 0.05);
  // One value for the process's life, to its last digit: an alert on its
  // changes fires on restarts only.
  EXPECT_EQ(realSample(get(port), "process_start_time_seconds"), start);
  const double cpu = realSample(text, "process_cpu_seconds_total");
  EXPECT_GE(cpu, cpuBefore - 0.02);
  EXPECT_LE(cpu, cpuAfter + 0.02);
  EXPECT_NE(text.find("ferngate_build_info{version=\"" FERNGATE_VERSION "\"} 1\n"),
            std::string::npos)
      << text;
}

// Prometheus's own linter passes the exposition of a relay that has seen
// traffic and failures.
TEST(MetricsTest, TheExpositionLintsClean) {
  if (::access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "no promtool here (Debian's prometheus package)";
  }
  EchoTarget target;
  auto [relay, port] = startWithMetrics(target.addr());
  UdpPeer client;
  client.sendTo(literal("127.0.0.1:" + std::to_string(relay.port)), "hi");
  ASSERT_TRUE(client.recv());
  const std::string response = get(port);
  const size_t body = response.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << response;
  const auto file = std::filesystem::temp_directory_path() /
                    ("ferngate-metrics-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << response.substr(body + 4);
  const std::string out = file.string() + ".out";
  const int rc = std::system(
      ("/usr/bin/promtool check metrics < " + file.string() + " > " + out + " 2>&1").c_str());
  std::ifstream in(out);
  const std::string lint((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  std::filesystem::remove(out);
  EXPECT_EQ(rc, 0) << lint;
  EXPECT_EQ(lint, "");
}

// A target that is down is one counter: each datagram it refuses counts
// once, whether the refusal is read back or fails the next send. When it
// answers again, one line says so, with the refusals it made.
TEST(MetricsTest, ARefusingTargetIsCountedAndItsReturnLogged) {
  const uint16_t targetPort = closedPort();
  const net::UdpAddr targetAddr = literal("127.0.0.1:" + std::to_string(targetPort));
  auto [relay, port] = startWithMetrics(targetAddr);
  UdpPeer client = UdpPeer::connected(literal("127.0.0.1:" + std::to_string(relay.port)));
  constexpr int kRefused = 20;
  const auto refusals = [&] { return sample(get(port), "ferngate_target_refusals_total"); };
  for (int i = 1; i <= kRefused; ++i) {
    client.send("anyone?");
    // One at a time: each refusal is in before the next datagram goes.
    ASSERT_TRUE(eventually([&] { return refusals() == i; })) << "refusal " << i;
  }
  const std::string down = get(port);
  EXPECT_EQ(sample(down, R"(ferngate_read_errors_total{direction="target_to_client"})"), 0)
      << "a refusal is no read error";
  // Each datagram is counted once sent, which its refusal can overtake.
  EXPECT_TRUE(eventually([&] {
    return sample(get(port), R"(ferngate_datagrams_total{direction="client_to_target"})") ==
           kRefused;
  })) << "every refused datagram was relayed";
  UdpPeer target("127.0.0.1", targetPort);
  client.send("now?");
  auto got = target.recv();
  ASSERT_TRUE(got);
  target.sendTo(got->from, "here");
  ASSERT_TRUE(client.recv());
  const std::string back = "read udp " + targetAddr.toString() +
                           ": the target answers again, after " + std::to_string(kRefused) +
                           " refusals";
  bool logged = false;
  while (auto l = relay.process->line(3000ms)) {
    logged = message(*l) == back;
    if (logged) break;
  }
  EXPECT_TRUE(logged) << "no line: " << back;
  EXPECT_EQ(refusals(), kRefused);
}

// With the target down every datagram fails, on the way up or as a refusal
// read back. One line says that the target refuses; then each kind of
// failure gives a line a second at most for the whole relay, and the counts
// in those lines add up to what the counters say failed.
TEST(MetricsTest, ATargetThatIsDownGivesALineASecondAndEveryFailureCounted) {
  const uint16_t closed = closedPort();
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
  // Every failure here is a refusal, said as a send's (the kernel reports
  // a refusal on the next send, which then goes once more, or fails and is
  // dropped) or as a read's.
  const auto refusals = [&](const std::string& metrics) {
    return sample(metrics, "ferngate_target_refusals_total");
  };
  int64_t refused = refusals(text);
  const int64_t dropped =
      sample(text, R"(ferngate_datagrams_dropped_total{reason="send_to_target"})");
  // The pending counts come within about a second of the failures ending.
  const std::regex refusal(R"(^(write|read) udp \S+: (send|recv): connection refused$)");
  const std::string refuses =
      "read udp 127.0.0.1:" + std::to_string(closed) + ": the target refuses: connection refused";
  int64_t writes = 0, reads = 0, lines = 0, stops = 0;
  for (;;) {
    while (writes + reads < refused) {
      auto l = relay.process->line(3000ms);
      ASSERT_TRUE(l) << "counted " << writes + reads << " of " << refused << " refusals";
      std::smatch m;
      if (message(*l) == refuses) {
        ++stops;
        continue;
      }
      const Folded line = folded(message(*l));
      ASSERT_TRUE(std::regex_match(line.text, m, refusal)) << *l;
      (m[1] == "write" ? writes : reads) += line.count;
      ++lines;
    }
    // The refusal of the last datagrams may have been read after the counts
    // were taken: once the lines have caught up, take them again.
    const int64_t settled = refusals(get(port));
    if (settled == refused) break;
    refused = settled;
  }
  EXPECT_EQ(writes + reads, refused);
  EXPECT_LE(dropped, writes) << "a send dropped for a refusal the lines did not say";
  EXPECT_EQ(stops, 1) << "the target began to refuse once";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << writes << " send and " << reads << " read refusals (" << dropped
            << " datagrams dropped) in " << lines << " lines over " << seconds << " s\n";
  EXPECT_LE(lines, 2 * (static_cast<int64_t>(seconds) + 2)) << "more than a line a second";
  EXPECT_FALSE(relay.process->line(1500ms)) << "a line counted failures that never happened";
}

}  // namespace
}  // namespace ferngate::test
