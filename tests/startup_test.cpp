// Start-up of the built executable: settings, their failures and exit status.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "net/steering.hpp"
#include "net/udp.hpp"
#include "support.hpp"

namespace ferngate::test {
namespace {

struct StartCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> lines;  // messages after the date and time
};

TEST(StartupTest, FatalSettingsGiveOneLineAndStatusOne) {
  const std::string longLabel(64, 'x');
  std::vector<StartCase> cases = {
      {"neither variable", {}, {"env FERNGATE_TARGET required"}},
      {"empty target",
       {{"FERNGATE_TARGET", ""}, {"FERNGATE_PORT", ":9000"}},
       {"env FERNGATE_TARGET required"}},
      {"only the target", {{"FERNGATE_TARGET", "127.0.0.1:9"}}, {"env FERNGATE_PORT required"}},
      {"empty port",
       {{"FERNGATE_TARGET", "127.0.0.1:9"}, {"FERNGATE_PORT", ""}},
       {"env FERNGATE_PORT required"}},
      // The listen text is resolved first: the bad target is never looked at.
      {"digits-only port",
       {{"FERNGATE_TARGET", longLabel + ".invalid:53"}, {"FERNGATE_PORT", "9000"}},
       {"address 9000: missing port in address"}},
      {"unresolvable target",
       {{"FERNGATE_TARGET", longLabel + ".invalid:53"}, {"FERNGATE_PORT", ":9000"}},
       {"lookup " + longLabel + ".invalid: no such host"}},
      // Targets that nothing could ever be sent to.
      {"target port 0",
       {{"FERNGATE_TARGET", "127.0.0.1:0"}, {"FERNGATE_PORT", ":9000"}},
       {"address 127.0.0.1:0: invalid port"}},
      {"a zone number that names no interface",
       {{"FERNGATE_TARGET", "[fe80::1%999]:53"}, {"FERNGATE_PORT", ":9000"}},
       {"address [fe80::1%999]:53: unknown zone"}},
      // Port 0 would serve the counters on a port no scraper could know.
      {"metrics port 0",
       {{"FERNGATE_TARGET", "127.0.0.1:9"},
        {"FERNGATE_PORT", ":9000"},
        {"FERNGATE_METRICS", "127.0.0.1:0"}},
       {"address 127.0.0.1:0: invalid port"}},
      {"client address mode unknown",
       {{"FERNGATE_TARGET", "127.0.0.1:9"},
        {"FERNGATE_PORT", ":9000"},
        {"FERNGATE_CLIENT_ADDRESS", "proxy\n"}},
       {"env FERNGATE_CLIENT_ADDRESS: \"proxy\\n\" is neither proxy-v2 nor transparent"}},
      {"drain idle not a number of seconds",
       {{"FERNGATE_TARGET", "127.0.0.1:9"},
        {"FERNGATE_PORT", ":9000"},
        {"FERNGATE_DRAIN_IDLE", "10s"}},
       {"env FERNGATE_DRAIN_IDLE: \"10s\" is not a whole number of seconds from 1 to 86400"}},
      {"drain deadline of 0",
       {{"FERNGATE_TARGET", "127.0.0.1:9"},
        {"FERNGATE_PORT", ":9000"},
        {"FERNGATE_DRAIN_DEADLINE", "0"}},
       {"env FERNGATE_DRAIN_DEADLINE: \"0\" is not a whole number of seconds from 1 to 86400"}},
      // What the kernel's fast path would carry differently from the
      // sockets is refused, whether or not it could be attached here.
      {"the fast path beside PROXY headers",
       {{"FERNGATE_TARGET", "127.0.0.1:9"},
        {"FERNGATE_PORT", ":9000"},
        {"FERNGATE_CLIENT_ADDRESS", "proxy-v2"},
        {"FERNGATE_FASTPATH", "lo"}},
       {"fast path: env FERNGATE_CLIENT_ADDRESS=proxy-v2 is not carried in the kernel: its "
        "program adds no PROXY header; unset FERNGATE_FASTPATH or FERNGATE_CLIENT_ADDRESS"}},
      {"the fast path beside transparent sessions",
       {{"FERNGATE_TARGET", "127.0.0.1:9"},
        {"FERNGATE_PORT", ":9000"},
        {"FERNGATE_CLIENT_ADDRESS", "transparent"},
        {"FERNGATE_FASTPATH", "lo"}},
       {"fast path: env FERNGATE_CLIENT_ADDRESS=transparent is not carried in the kernel: its "
        "program sends nothing from a client's address; unset FERNGATE_FASTPATH or "
        "FERNGATE_CLIENT_ADDRESS"}},
      // A typo is named, whatever else is wrong.
      {"a misspelt variable and no listen address",
       {{"FERNGATE_TARGET", "127.0.0.1:9"}, {"FERNGATE_PROT", ":9000"}},
       {"env FERNGATE_PROT: unknown variable, not read; the relay reads FERNGATE_TARGET, "
        "FERNGATE_PORT, FERNGATE_METRICS, FERNGATE_CLIENT_ADDRESS, FERNGATE_DRAIN_IDLE, "
        "FERNGATE_DRAIN_DEADLINE, FERNGATE_FASTPATH and FERNGATE_FASTPATH_PINS",
        "env FERNGATE_PORT required"}},
  };
  // A relay whose target is its own listen address would make a new session
  // of every datagram it sends itself.
  const std::string p = std::to_string(freePort());
  cases.push_back({"target is the listen address",
                   {{"FERNGATE_TARGET", "127.0.0.1:" + p}, {"FERNGATE_PORT", "127.0.0.1:" + p}},
                   {"listen udp 127.0.0.1:" + p + ": target is the relay's own address"}});
  cases.push_back({"target is a local address of a wildcard listener",
                   {{"FERNGATE_TARGET", "127.0.0.2:" + p}, {"FERNGATE_PORT", ":" + p}},
                   {"listen udp :" + p + ": target is the relay's own address"}});
  cases.push_back({"target with no host on the listen port",
                   {{"FERNGATE_TARGET", ":" + p}, {"FERNGATE_PORT", "127.0.0.1:" + p}},
                   {"listen udp 127.0.0.1:" + p + ": target is the relay's own address"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayProcess relay(c.env);
    std::vector<std::string> got;
    for (const auto& l : relay.lines()) got.push_back(message(l));
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(relay.wait(), 1);
  }
}

// Settings that run, but not as the operator meant: each is named in a
// line before the relay goes on.
TEST(StartupTest, MistakesThatStillRunAreNamed) {
  const std::string known =
      "the relay reads FERNGATE_TARGET, FERNGATE_PORT, FERNGATE_METRICS, FERNGATE_CLIENT_ADDRESS, "
      "FERNGATE_DRAIN_IDLE, FERNGATE_DRAIN_DEADLINE, FERNGATE_FASTPATH and FERNGATE_FASTPATH_PINS";
  const StartCase cases[] = {
      {"a misspelt setting",
       {{"FERNGATE_METRIC", "127.0.0.1:9101"}},
       {"env FERNGATE_METRIC: unknown variable, not read; " + known}},
      {"two unknown variables",
       {{"FERNGATE_METRIC", "127.0.0.1:9101"}, {"FERNGATE_TARGETS", "127.0.0.1:53"}},
       {"env FERNGATE_METRIC, FERNGATE_TARGETS: unknown variables, not read; " + known}},
  };
  const std::string metrics = ":" + std::to_string(freePort());
  std::vector<StartCase> all(std::begin(cases), std::end(cases));
  all.push_back({"metrics on every address",
                 {{"FERNGATE_METRICS", metrics}},
                 {"listen tcp " + metrics +
                  ": the counters are served on every address of this host; bind "
                  "FERNGATE_METRICS to loopback or a management address"}});
  EchoTarget target;
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    const uint16_t port = freePort();
    auto env = c.env;
    env["FERNGATE_TARGET"] = target.addr().toString();
    env["FERNGATE_PORT"] = "127.0.0.1:" + std::to_string(port);
    RelayProcess relay(env);
    std::vector<std::string> want = c.lines;
    want.push_back("ferngate initialized");
    std::vector<std::string> got;
    while (got.size() < want.size()) {
      auto l = relay.line();
      if (!l) break;
      got.push_back(message(*l));
    }
    EXPECT_EQ(got, want);
    ASSERT_TRUE(eventually([&] { return relay.serving(port); }));
    UdpPeer client;
    client.sendTo(literal("127.0.0.1:" + std::to_string(port)), "hi");
    EXPECT_TRUE(client.recv()) << "the relay does not serve";
  }
}

// Malformed settings are outside input: one fatal line naming the fault, with
// control bytes escaped so no value can forge a second log line.
TEST(StartupTest, MalformedValuesGetOneEscapedLine) {
  const std::string huge(64 * 1024, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:53", "address ::1:53: too many colons in address"},
      {"[::1:53", "address [::1:53: missing ']' in address"},
      {"[]:53", "address []:53: missing address in brackets"},
      {"[fe80::1%]:53", "address [fe80::1%]:53: empty zone"},
      {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:-1", "address 127.0.0.1:-1: invalid port"},
      {"127.0.0.1: 53 ", "address 127.0.0.1: 53 : invalid port"},
      {"127.0.0.1:nosuchservice", "address 127.0.0.1:nosuchservice: unknown port"},
      {huge + ":53", "lookup " + huge.substr(0, 256) + "...: no such host"},  // cut
      {"\xff\xfe:53", "lookup \\xff\\xfe: no such host"},
      {"\xff\xfe\x80:53", "lookup \\xff\\xfe\\x80: no such host"},
      {"a\x01"
       "b:53",
       "lookup a\\x01b: no such host"},
      {"127.0.0.1:53\n2026/01/01 00:00:00 forged",
       "address 127.0.0.1:53\\n2026/01/01 00:00:00 forged: too many colons in address"},
      {":53\r\n", "address :53\\r\\n: invalid port"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.substr(0, 40));
    for (const char* variable : {"FERNGATE_PORT", "FERNGATE_TARGET"}) {
      std::map<std::string, std::string> env = {{"FERNGATE_PORT", "127.0.0.1:0"},
                                                {"FERNGATE_TARGET", "127.0.0.1:9"}};
      env[variable] = value;
      RelayProcess relay(env);
      std::vector<std::string> got;
      for (const auto& l : relay.lines()) got.push_back(message(l));
      EXPECT_EQ(got, std::vector<std::string>{want}) << variable;
      EXPECT_EQ(relay.wait(), 1);
    }
  }
}

// Taken by a plain socket, or by another ferngate with its shards'
// SO_REUSEPORT sockets: either way the address is not the relay's.
TEST(StartupTest, TakenListenPortFailsAfterTheStartLine) {
  EchoTarget target;
  for (const bool byRelay : {false, true}) {
    SCOPED_TRACE(byRelay ? "held by another ferngate" : "held by a plain socket");
    std::optional<UdpPeer> squatter;
    std::optional<RunningRelay> holder;
    uint16_t port = 0;
    if (byRelay) {
      holder.emplace(startRelay("127.0.0.1", target.addr()));
      port = holder->port;
    } else {
      squatter.emplace("127.0.0.1");
      port = squatter->port();
    }
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    RelayProcess relay({{"FERNGATE_TARGET", "localhost:9"}, {"FERNGATE_PORT", listen}});
    std::vector<std::string> got;
    for (const auto& l : relay.lines()) got.push_back(message(l));
    EXPECT_EQ(
        got, (std::vector<std::string>{"ferngate initialized",
                                       "listen udp " + listen + ": bind: address already in use"}));
    EXPECT_EQ(relay.wait(), 1);
  }
}

TEST(StartupTest, ValidSettingsLogOnlyTheStartLineAndKeepRunning) {
  UdpPeer target;
  auto relay = startRelay("", target.addr());
  EXPECT_FALSE(relay.process->line(300ms)) << "unexpected further line";
  EXPECT_FALSE(relay.process->wait(100ms)) << "the relay stopped";
}

// A parent that ignores SIGTERM and blocks SIGINT hands both on through
// exec; the relay puts the defaults back, so either still ends it.
TEST(StartupTest, InheritedSignalMaskDoesNotKeepTheRelayAlive) {
  EchoTarget target;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    sigset_t block, savedMask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &saved), 0);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &savedMask), 0);
    std::unique_ptr<RunningRelay> relay;
    {
      auto started = startRelay("127.0.0.1", target.addr());
      relay = std::make_unique<RunningRelay>(std::move(started));
    }
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    sigaction(SIGTERM, &saved, nullptr);
    ASSERT_EQ(::kill(relay->process->pid(), sig), 0);
    EXPECT_EQ(relay->process->killedBy(), sig) << "the relay outlived the signal";
  }
}

// A relay that cannot leave its sessions' ports for the next one says so
// as it stops, and the line is out before the signal ends it.
TEST(StartupTest, AStopThatCannotLeaveItsPortsSaysSo) {
  EchoTarget target;
  char file[] = "/tmp/ferngate-not-a-folder-XXXXXX";
  const net::UniqueFd made(::mkstemp(file));
  ASSERT_TRUE(made);
  const struct Gone {
    const char* path;
    ~Gone() { ::unlink(path); }
  } gone{file};
  const std::string runtime = std::string(file) + "/run";  // below a file: no folder
  auto relay = startRelay("127.0.0.1", target.addr(), {}, {{"RUNTIME_DIRECTORY", runtime}});
  UdpPeer client;
  client.sendTo(literal("127.0.0.1:" + std::to_string(relay.port)), "hi");
  ASSERT_TRUE(client.recv());
  ASSERT_EQ(::kill(relay.process->pid(), SIGTERM), 0);
  std::vector<std::string> lines;
  for (auto l = relay.process->line(); l; l = relay.process->line()) lines.push_back(message(*l));
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "sessions: the port of 1 session is not left for the next relay: open " + runtime +
                    "/ports-127.0.0.1:" + std::to_string(relay.port) + ".new: not a directory"),
      lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_EQ(relay.process->killedBy(), SIGTERM);
}

// Listening sockets handed over as systemd hands back its store after a
// restart: the relay serves them rather than binding new ones (the test
// still holds them, so a new bind would fail), and what they queued while
// no relay ran is relayed first, each client through one session, in order.
TEST(StartupTest, HandedOverSocketsAreServedWithWhatTheyQueued) {
  EchoTarget target("127.0.0.1", true);
  std::vector<int> cpus = allowedCpus();
  cpus.resize(std::min<size_t>(cpus.size(), 2));
  const uint16_t port = freePort();
  const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(port));
  auto group = net::UdpSocket::listenGroup(to, cpus.size(), net::SteeringKey::random());
  ASSERT_TRUE(group) << group.error().text();
  std::vector<int> fds;
  for (const auto& s : *group) fds.push_back(s.fd());
  std::vector<std::unique_ptr<UdpPeer>> clients;
  for (int c = 0; c < 8; ++c) clients.push_back(std::make_unique<UdpPeer>());
  for (int k = 0; k < 5; ++k) {
    for (int c = 0; c < 8; ++c) clients[c]->sendTo(to, std::to_string(c) + " " + std::to_string(k));
  }
  RelayProcess relay(
      {{"FERNGATE_TARGET", target.addr().toString()}, {"FERNGATE_PORT", to.toString()}},
      {.cpus = cpus, .handOver = fds});
  auto first = relay.line(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(message(*first), "ferngate initialized");
  for (int c = 0; c < 8; ++c) {
    for (int k = 0; k < 5; ++k) {
      auto got = clients[c]->recv();
      ASSERT_TRUE(got) << "client " << c << ", datagram " << k << " never answered";
      EXPECT_EQ(got->payload, std::to_string(c) + " " + std::to_string(k));
    }
  }
  // The queue was steered by the old program; from now on the relay's own
  // key steers: each client's session must be on the shard it picks.
  for (int c = 0; c < 8; ++c) {
    clients[c]->sendTo(to, std::to_string(c) + " after");
    auto got = clients[c]->recv();
    ASSERT_TRUE(got) << "client " << c;
    EXPECT_EQ(got->payload, std::to_string(c) + " after");
  }
  std::map<std::string, std::set<uint16_t>> ports;  // client -> upstream ports
  for (const auto& d : target.received()) ports[d.payload.substr(0, 1)].insert(d.from.port());
  for (const auto& [client, seen] : ports) EXPECT_EQ(seen.size(), 1u) << "client " << client;
  EXPECT_FALSE(relay.line(300ms)) << "a line about the sockets handed over";
}

// Sockets handed over for another address are closed with a line, and the
// relay binds its own.
TEST(StartupTest, HandedOverSocketsOfAnotherAddressAreReplaced) {
  EchoTarget target;
  const uint16_t port = freePort(), other = freePort();
  auto stray = net::UdpSocket::listen(literal("127.0.0.1:" + std::to_string(other)));
  ASSERT_TRUE(stray);
  RelayProcess relay({{"FERNGATE_TARGET", target.addr().toString()},
                      {"FERNGATE_PORT", "127.0.0.1:" + std::to_string(port)}},
                     {.cpus = {allowedCpus().front()}, .handOver = {stray->fd()}});
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    if (auto l = relay.line(20s)) got.push_back(message(*l));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ferngate initialized",
                                           "listen udp 127.0.0.1:" + std::to_string(port) +
                                               ": a socket handed over is bound to 127.0.0.1:" +
                                               std::to_string(other) + "; binding new ones"}));
  ASSERT_TRUE(eventually([&] { return relay.serving(port); }, 20s));
  UdpPeer client;
  client.sendTo(literal("127.0.0.1:" + std::to_string(port)), "hi");
  EXPECT_TRUE(client.recv()) << "the relay does not serve";
}

// As PID 1 of a PID namespace (a container started without an init), the
// kernel gives the relay no default action for a signal: it must end on
// the stop signals by itself, with the status a shell gives them.
TEST(StartupTest, AsPidOneTheStopSignalsEndTheRelay) {
  EchoTarget target;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const uint16_t port = freePort();
    RelayProcess relay({{"FERNGATE_TARGET", target.addr().toString()},
                        {"FERNGATE_PORT", "127.0.0.1:" + std::to_string(port)}},
                       {.pidNamespace = true});
    if (relay.pid() < 0) GTEST_SKIP() << "no PID namespace here (needs root)";
    ASSERT_TRUE(eventually([&] { return relay.serving(port); }, 20s));
    UdpPeer client;
    client.sendTo(literal("127.0.0.1:" + std::to_string(port)), "hi");
    ASSERT_TRUE(client.recv()) << "the relay does not serve";
    ASSERT_EQ(::kill(relay.pid(), sig), 0);
    EXPECT_EQ(relay.wait(), 128 + sig) << "the relay outlived the signal";
  }
}

// SIGHUP comes by habit, from a log rotation or as a reload: the relay says
// that there is nothing to reload and serves on, the sessions it had
// included, as a plain process and as PID 1 of a container alike.
TEST(StartupTest, SighupLeavesTheRelayServing) {
  EchoTarget target("127.0.0.1", true);
  for (bool pidOne : {false, true}) {
    SCOPED_TRACE(pidOne ? "PID 1" : "a plain process");
    const uint16_t port = freePort();
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(port));
    RelayProcess relay(
        {{"FERNGATE_TARGET", target.addr().toString()}, {"FERNGATE_PORT", to.toString()}},
        {.cpus = {allowedCpus().front()}, .pidNamespace = pidOne});
    if (relay.pid() < 0) GTEST_SKIP() << "no PID namespace here (needs root)";
    ASSERT_TRUE(relay.line(20s));
    ASSERT_TRUE(eventually([&] { return relay.serving(port); }, 20s));
    const std::string before = pidOne ? "before 1" : "before", after = pidOne ? "after 1" : "after";
    UdpPeer client;
    client.sendTo(to, before);
    ASSERT_TRUE(client.recv()) << "the relay does not serve";
    ASSERT_EQ(::kill(relay.pid(), SIGHUP), 0);
    auto said = relay.line(20s);
    ASSERT_TRUE(said) << "no line for SIGHUP";
    EXPECT_EQ(message(*said),
              "SIGHUP: nothing to reload: the settings are read at start only; a restart "
              "applies them, and under systemd keeps every session");
    client.sendTo(to, after);
    auto got = client.recv();
    ASSERT_TRUE(got) << "the relay stopped serving";
    EXPECT_EQ(got->payload, after);
    std::set<uint16_t> upstream;
    for (const auto& d : target.received()) {
      if (d.payload == before || d.payload == after) upstream.insert(d.from.port());
    }
    EXPECT_EQ(upstream.size(), 1u) << "the client lost its session";
    ASSERT_EQ(::kill(relay.pid(), SIGTERM), 0);
    if (pidOne) {
      EXPECT_EQ(relay.wait(), 128 + SIGTERM);
    } else {
      EXPECT_EQ(relay.killedBy(), SIGTERM);
    }
  }
}

// Where /proc shows processes only (a unit's ProcSubset=pid), the port
// range cannot be read: one line says so, and what the room assumes.
TEST(StartupTest, ALimitThatCannotBeReadIsNamed) {
  EchoTarget target;
  const uint16_t port = freePort();
  RelayProcess relay({{"FERNGATE_TARGET", target.addr().toString()},
                      {"FERNGATE_PORT", "127.0.0.1:" + std::to_string(port)}},
                     {.procWithoutSys = true});
  auto first = relay.line(20s);
  if (!first && relay.wait(0ms) == 125) GTEST_SKIP() << "cannot mount /proc here (needs root)";
  ASSERT_TRUE(first);
  EXPECT_EQ(message(*first), "ferngate initialized");
  auto next = relay.line(20s);
  ASSERT_TRUE(next);
  EXPECT_EQ(message(*next),
            "room: cannot read /proc/sys/net/ipv4/ip_local_port_range: no such file or "
            "directory; assuming the kernel's default range 32768-60999");
  ASSERT_TRUE(eventually([&] { return relay.serving(port); }, 20s));
  UdpPeer client;
  client.sendTo(literal("127.0.0.1:" + std::to_string(port)), "hi");
  EXPECT_TRUE(client.recv()) << "the relay does not serve";
}

// Each thread says what it does, as top -H and a core dump show it; and
// there is a shard for each CPU the relay may run on, whatever the host has.
TEST(StartupTest, ThreadsAreNamedAndShardsFollowTheCpusAllowed) {
  EchoTarget target;
  std::vector<int> cpus = allowedCpus();
  ASSERT_FALSE(cpus.empty());
  cpus.resize(std::min<size_t>(cpus.size(), 2));
  auto relay = startRelay("127.0.0.1", target.addr(), {.cpus = cpus});
  UdpPeer client;
  client.sendTo(literal("127.0.0.1:" + std::to_string(relay.port)), "hi");
  ASSERT_TRUE(client.recv());
  const std::multiset<std::string> names = threadNames(relay.process->pid());
  // The first shard runs on the main thread, which keeps the process's name
  // (a sanitizer's own threads take it too); the others are fg-reader-N.
  EXPECT_GE(names.count("ferngate"), 1u) << "the first shard";
  EXPECT_EQ(names.count("fg-answers-0"), 1u) << "the first shard's answers";
  EXPECT_EQ(names.count("fg-answers-1"), cpus.size() == 2 ? 1u : 0u);
  EXPECT_EQ(names.count("fg-watch"), cpus.size() == 2 ? 1u : 0u) << "a group to watch";
  EXPECT_EQ(names.count("fg-log"), 1u);
  EXPECT_EQ(names.count("fg-signals"), 1u);
  EXPECT_EQ(names.count("fg-reader-1"), cpus.size() == 2 ? 1u : 0u);
  EXPECT_EQ(names.count("fg-reader-2"), 0u) << "more shards than CPUs allowed";
}

// The CPU time a cgroup allows caps the shards as the CPUs do: a quota of
// one and a half CPUs is two shards, on three CPUs or more. Needs a cgroup
// CPU controller the test may write (root, v1 or v2); skipped without one.
TEST(StartupTest, ShardsFollowTheCgroupCpuQuota) {
  std::vector<int> cpus = allowedCpus();
  if (cpus.size() < 3) GTEST_SKIP() << "fewer than three CPUs: the quota would cap nothing";
  cpus.resize(3);
  const std::string name = "/ferngate-test-" + std::to_string(::getpid());
  struct Made {
    std::string dir;
    ~Made() {
      if (!dir.empty()) std::filesystem::remove(dir);
    }
  } cgroup;
  auto put = [](const std::string& file, const std::string& value) {
    std::ofstream out(file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  };
  std::error_code ec;
  if (std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) {
    put("/sys/fs/cgroup/cgroup.subtree_control", "+cpu");
    if (std::filesystem::create_directory("/sys/fs/cgroup" + name, ec)) {
      cgroup.dir = "/sys/fs/cgroup" + name;
      if (!put(cgroup.dir + "/cpu.max", "150000 100000")) GTEST_SKIP() << "no cpu.max to set";
    }
  } else if (std::filesystem::create_directory("/sys/fs/cgroup/cpu" + name, ec)) {
    cgroup.dir = "/sys/fs/cgroup/cpu" + name;
    if (!put(cgroup.dir + "/cpu.cfs_period_us", "100000") ||
        !put(cgroup.dir + "/cpu.cfs_quota_us", "150000")) {
      GTEST_SKIP() << "no CFS quota to set";
    }
  }
  if (cgroup.dir.empty()) GTEST_SKIP() << "no cgroup CPU controller to write here";
  EchoTarget target;
  std::multiset<std::string> names;
  {
    auto relay = startRelay("127.0.0.1", target.addr(), {.cpus = cpus, .cgroup = cgroup.dir});
    UdpPeer client;
    client.sendTo(literal("127.0.0.1:" + std::to_string(relay.port)), "hi");
    ASSERT_TRUE(client.recv());
    names = threadNames(relay.process->pid());
  }  // the relay is gone before its cgroup
  EXPECT_EQ(names.count("fg-reader-1"), 1u);
  EXPECT_EQ(names.count("fg-reader-2"), 0u) << "more shards than the quota allows";
}

TEST(StartupTest, LogStampIsLocalTime) {
  // Far from UTC either way, so the hour tells them apart.
  auto hourIn = [](const char* tz) {
    RelayProcess relay(std::map<std::string, std::string>{{"TZ", tz}});
    auto l = relay.line();
    EXPECT_TRUE(l);
    return std::stoi(l.value_or("0000/00/00 00").substr(11, 2));
  };
  // Read again when the hour turned between the relays.
  int utc = 0, plus12 = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    utc = hourIn("UTC0");
    plus12 = hourIn("XXX-12");
    if (hourIn("UTC0") == utc) break;
  }
  EXPECT_EQ((utc + 12) % 24, plus12);
}

}  // namespace
}  // namespace ferngate::test
