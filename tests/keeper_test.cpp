// The seams of keeping sessions: what the journal and the take-back leave
// queued when the process dies between any two of their system calls, or
// when a write fails, and what a relay makes of each kind of book entry and
// socket it is handed.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/fd_passing.hpp"
#include "net/format.hpp"
#include "net/shared_map.hpp"
#include "support.hpp"
#include "udpproxy/keeper.hpp"
#include "udpproxy/session_book.hpp"

namespace ferngate::test {
namespace {

using udpproxy::Journal;
using udpproxy::JournalIo;
using udpproxy::KeptSocket;

// The local port of a socket.
uint16_t portOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Empties `queue`, returning the ports of the sockets its messages carried.
std::multiset<uint16_t> drain(int queue) {
  std::multiset<uint16_t> ports;
  std::array<std::byte, 16> data;
  for (;;) {
    auto message = net::peekFds(queue, data);
    if (!message || !*message) return ports;
    EXPECT_FALSE((*message)->cut);
    for (const auto& fd : (*message)->fds) ports.insert(portOf(fd.get()));
    auto dropped = net::dropHead(queue);
    if (!dropped || !*dropped) return ports;
  }
}

// What one run of the script below reports, as it goes, through a pipe:
// sockets whose add() returned with them written, and sockets the journal
// gave up (their room and entries free).
enum Event : char { Queued = 'q', Gone = 'g', Steps = 'n' };
struct Report {
  std::set<uint16_t> queued, gone;
  size_t steps = 0;
};

// A journal's life in little: new sockets one at a time, enough for the
// recent queue to move into the base twice; some closed and the queues
// rewritten; more new ones and closed ones; then the take-back of an
// earlier process's queue of two messages, a full one and one more. Every
// system call the journal and the take-back make goes through `io`.
class Script {
 public:
  static constexpr size_t kNew = 140;
  static constexpr size_t kEarlier = net::kMaxPassedFds + 7;

  Script() {
    for (size_t i = 0; i < kNew + kEarlier; ++i) {
      sockets.emplace_back("127.0.0.1");
      EXPECT_GT(sockets.back().fd(), 0);
    }
  }
  uint16_t port(size_t i) const { return sockets[i].port(); }
  // Closed by the script at some point: the others must stay queued.
  static bool closedAtSomePoint(size_t i) { return i < 30 || (i >= 100 && i < 110); }

  // A fresh journal's queues, and the earlier process's queue filled.
  struct Queues {
    net::DatagramPair base, recent, earlier;
  };
  Queues fresh() const {
    Queues q{*net::datagramPair(), *net::datagramPair(), *net::datagramPair()};
    for (size_t at = kNew; at < kNew + kEarlier; at += net::kMaxPassedFds) {
      std::vector<int> fds;
      for (size_t i = at; i < std::min(at + net::kMaxPassedFds, kNew + kEarlier); ++i) {
        fds.push_back(sockets[i].fd());
      }
      EXPECT_TRUE(net::sendFds(q.earlier.in.get(), udpproxy::socketsData(fds.size()), fds));
    }
    return q;
  }

  // Runs the script on `q` through `io`; `report` hears of each socket
  // queued and gone. A write that fails is tried again, as the shard's
  // next tick does.
  void run(Queues& q, const JournalIo& io, const std::function<void(Event, uint16_t)>& report) {
    // The journal's own ends of the queues: `q` keeps them queued after it.
    auto copy = [](const net::DatagramPair& p) {
      return net::DatagramPair{net::UniqueFd(::dup(p.in.get())), net::UniqueFd(::dup(p.out.get()))};
    };
    Journal journal(copy(q.base), copy(q.recent), io);
    std::map<uint16_t, std::shared_ptr<KeptSocket>> records;
    auto flushed = [&](std::vector<std::shared_ptr<KeptSocket>> gone) {
      for (const auto& s : gone) report(Gone, s->port);
    };
    auto add = [&](int fd) {
      auto record = std::make_shared<KeptSocket>(
          KeptSocket{.fd = fd, .port = portOf(fd), .caddr = literal("127.0.0.1:1")});
      records[record->port] = record;
      journal.add(record);
    };
    auto flushAll = [&] {
      for (int tries = 0; tries < 3; ++tries) {
        flushed(journal.flush());
        if (journal.unwritten() == 0) return true;
      }
      return false;
    };
    auto opened = [&](size_t i) {
      add(sockets[i].fd());
      if (flushAll()) report(Queued, port(i));
    };
    auto close = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) records[port(i)]->closed = true;
      flushed(journal.compact());
    };
    for (size_t i = 0; i < 100; ++i) opened(i);
    close(0, 30);
    for (size_t i = 100; i < kNew; ++i) opened(i);
    close(100, 110);
    std::vector<net::UniqueFd> taken;  // open in this process, as a shard's sessions are
    const auto read = udpproxy::readKept(
        q.earlier.out.get(), io,
        [&](net::UniqueFd fd) {
          add(fd.get());
          taken.push_back(std::move(fd));
        },
        flushAll);
    EXPECT_EQ(read.lost, 0u);
    for (int tries = 0; tries < 3; ++tries) {
      flushed(journal.compact());
      if (journal.compactedWhole()) break;
    }
  }

 private:
  std::vector<UdpPeer> sockets;
};

// What every state the script can be left in must hold: each socket that
// was queued and never closed is queued still, as is each of the earlier
// process's, and none that the journal gave up is.
void expectWhole(const Script& script, Script::Queues& q, const Report& report,
                 const std::string& where) {
  std::multiset<uint16_t> queued = drain(q.base.out.get());
  queued.merge(drain(q.recent.out.get()));
  queued.merge(drain(q.earlier.out.get()));
  for (size_t i = 0; i < Script::kNew + Script::kEarlier; ++i) {
    const uint16_t port = script.port(i);
    const bool mustBe =
        i >= Script::kNew || (report.queued.contains(port) && !Script::closedAtSomePoint(i));
    if (mustBe) {
      EXPECT_TRUE(queued.contains(port)) << where << ": socket " << i << " lost";
    }
    if (report.gone.contains(port)) {
      EXPECT_FALSE(queued.contains(port)) << where << ": socket " << i << " given up, still queued";
    }
  }
}

// One run in a child process that dies just before its system call number
// `crashAt` (none: runs to the end). The journal's and the take-back's
// queues are this process's too, so what the child left queued stays.
Report runDying(Script& script, Script::Queues& q, size_t crashAt) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  net::UniqueFd reading(pipeFds[0]), writing(pipeFds[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    reading.reset();
    size_t steps = 0;
    auto tell = [&](Event e, uint16_t port) {
      char line[3] = {static_cast<char>(e), static_cast<char>(port & 0xff),
                      static_cast<char>(port >> 8)};
      if (::write(writing.get(), line, sizeof line) != sizeof line) ::_exit(3);
    };
    auto step = [&] {
      if (++steps == crashAt) ::_exit(0);
    };
    JournalIo io;
    io.send = [&](int s, std::span<const std::byte> d, std::span<const int> f) {
      step();
      return net::sendFds(s, d, f);
    };
    io.drop = [&](int s) {
      step();
      return net::dropHead(s);
    };
    io.peek = [&](int s, std::span<std::byte> d) {
      step();
      return net::peekFds(s, d);
    };
    script.run(q, io, tell);
    tell(Steps, static_cast<uint16_t>(steps));
    ::_exit(0);
  }
  writing.reset();
  Report report;
  char line[3];
  while (::read(reading.get(), line, sizeof line) == sizeof line) {
    const auto value =
        static_cast<uint16_t>(static_cast<uint8_t>(line[1]) | static_cast<uint8_t>(line[2]) << 8);
    if (line[0] == Queued) report.queued.insert(value);
    if (line[0] == Gone) report.gone.insert(value);
    if (line[0] == Steps) report.steps = value;
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return report;
}

TEST(JournalTest, EveryOpenSocketStaysQueuedWhereverTheProcessDies) {
  Script script;
  // The whole run first: how many system calls it makes, and that at its
  // end exactly the open sockets are queued and exactly the closed ones gone.
  Script::Queues q = script.fresh();
  const Report whole = runDying(script, q, 0);
  ASSERT_GT(whole.steps, 100u);
  for (size_t i = 0; i < Script::kNew; ++i) {
    EXPECT_EQ(whole.gone.contains(script.port(i)), Script::closedAtSomePoint(i)) << i;
  }
  expectWhole(script, q, whole, "at the end");
  for (size_t crashAt = 1; crashAt <= whole.steps; ++crashAt) {
    Script::Queues left = script.fresh();
    const Report report = runDying(script, left, crashAt);
    expectWhole(script, left, report, "dead at call " + std::to_string(crashAt));
    if (HasFailure()) break;
  }
}

TEST(JournalTest, AWriteThatFailsLosesNothingAndIsMadeUpLater) {
  Script script;
  size_t total = 0;
  {
    Script::Queues q = script.fresh();
    JournalIo io;
    io.send = [&](int s, std::span<const std::byte> d, std::span<const int> f) {
      ++total;
      return net::sendFds(s, d, f);
    };
    script.run(q, io, [](Event, uint16_t) {});
  }
  ASSERT_GT(total, 100u);
  // Each write in turn fails once, as a full queue or the kernel's cap on
  // descriptors in flight makes it (EAGAIN, ETOOMANYREFS).
  for (size_t failAt = 1; failAt <= total; ++failAt) {
    Script::Queues q = script.fresh();
    size_t sends = 0;
    JournalIo io;
    io.send = [&](int s, std::span<const std::byte> d,
                  std::span<const int> f) -> net::Result<void> {
      if (++sends == failAt) {
        return std::unexpected(net::Error::ofCall("sendmsg", failAt % 2 ? EAGAIN : ETOOMANYREFS));
      }
      return net::sendFds(s, d, f);
    };
    Report report;
    script.run(q, io, [&](Event e, uint16_t port) {
      if (e == Queued) report.queued.insert(port);
      if (e == Gone) {
        EXPECT_TRUE(report.gone.insert(port).second) << "given up twice: " << port;
      }
    });
    // Made up by the retry: every socket was queued, and each closed one,
    // only that one, given up once.
    for (size_t i = 0; i < Script::kNew; ++i) {
      EXPECT_TRUE(report.queued.contains(script.port(i))) << "failing call " << failAt << ": " << i;
      EXPECT_EQ(report.gone.contains(script.port(i)), Script::closedAtSomePoint(i))
          << "failing call " << failAt << ": " << i;
    }
    expectWhole(script, q, report, "write " + std::to_string(failAt) + " failed");
    if (HasFailure()) break;
  }
}

// A UDP socket on 127.0.0.1, connected to `to`, as a session's is.
net::UniqueFd sessionSocket(const net::UdpAddr& to) {
  net::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  EXPECT_EQ(::connect(fd.get(), to.sockaddrPtr(), to.sockaddrLen()), 0);
  return fd;
}

// What a relay makes of each kind of session an earlier one kept, the book
// entry of its port and its socket written by hand as a relay writes them:
// each client sends once the relay serves, and the target shows through
// which upstream port its datagram came, and pushes once to the kept port.
TEST(TakeBackTest, EachKeptSessionServesStaysRetiredOrGoesAsItsEntryAndSocketSay) {
  using State = udpproxy::SessionBook::State;
  EchoTarget target("127.0.0.1", true), elsewhere("127.0.0.1");
  const net::UdpAddr relayAddr = literal("127.0.0.1:" + std::to_string(freePort()));
  const int64_t now = monotonicNow();
  const struct Case {
    const char* name;
    std::optional<State> entry;  // none: the port's entry is free
    int64_t until;               // retired: when, from now
    bool socket;                 // queued
    bool towardsTarget;          // connected to the target, not elsewhere
    bool keepsPort;              // the client's datagram goes up from the kept port
    bool portHeld;               // the kept port stays bound once the take-back is done
  } cases[] = {
      {"served", State::Live, 0, true, true, true, true},
      {"retired, its time to come", State::Retired, 60'000'000'000, true, true, false, true},
      {"retired, its time up", State::Retired, -1'000'000'000, true, true, false, false},
      {"a socket without an entry", std::nullopt, 0, true, true, false, false},
      {"served, towards another target", State::Live, 0, true, false, false, false},
      {"served, its socket missing", State::Live, 0, false, true, false, false},
  };
  auto book =
      udpproxy::SessionBook::create(relayAddr, target.addr(), udpproxy::ClientAddress::Hidden);
  ASSERT_TRUE(book) << book.error().text();
  auto queue = net::datagramPair();
  ASSERT_TRUE(queue);
  std::vector<UdpPeer> clients;
  std::vector<uint16_t> keptPorts;
  std::vector<int> fds;
  std::vector<net::UniqueFd> sockets;
  for (const Case& c : cases) {
    clients.emplace_back("127.0.0.1");
    sockets.push_back(sessionSocket(c.towardsTarget ? target.addr() : elsewhere.addr()));
    const uint16_t port = portOf(sockets.back().get());
    keptPorts.push_back(port);
    if (c.entry) book->write(port, {*c.entry, now + c.until, clients.back().addr(), relayAddr});
    if (c.socket) fds.push_back(sockets.back().get());
  }
  ASSERT_TRUE(net::sendFds(queue->in.get(), udpproxy::socketsData(fds.size()), fds));
  sockets.clear();  // the queue holds them now

  ServiceStore store;
  RelayLimits limits{
      .cpus = {allowedCpus().front()},
      .stored = {{"sessions-book", book->fd()}, {"sessions-0-0-base-out", queue->out.get()}}};
  RelayProcess relay({{"FERNGATE_TARGET", target.addr().toString()},
                      {"FERNGATE_PORT", relayAddr.toString()},
                      {"NOTIFY_SOCKET", store.path()}},
                     limits);
  ASSERT_TRUE(store.awaitReady());
  std::optional<std::string> said;
  for (auto line = relay.line(); line; line = relay.line(1000ms)) {
    if (message(*line).starts_with("sessions: ")) said = message(*line);
    if (said && said->find("taken back") != std::string::npos) break;
  }
  EXPECT_EQ(said, "sessions: 2 taken back from the last run, 1 let go: 1 towards another target");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string ping = "ping " + std::to_string(i);
    clients[i].sendTo(relayAddr, ping);
    const auto echo = clients[i].recv();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, ping);
    std::optional<uint16_t> upstream;
    ASSERT_TRUE(eventually([&] {
      for (const auto& d : target.received()) {
        if (d.payload == ping) upstream = d.from.port();
      }
      return upstream.has_value();
    }));
    EXPECT_EQ(*upstream == keptPorts[i], cases[i].keepsPort) << "went up from " << *upstream;
    // What the target sends to the kept port reaches the client only
    // through a session that serves.
    target.sendFrom(literal("127.0.0.1:" + std::to_string(keptPorts[i])), "late " + ping);
    const auto late = clients[i].recv(cases[i].keepsPort ? 2000ms : 300ms);
    EXPECT_EQ(late.has_value(), cases[i].keepsPort);
    EXPECT_TRUE(eventually([&] { return portBound(keptPorts[i]) == cases[i].portHeld; }))
        << "kept port " << keptPorts[i] << (cases[i].portHeld ? " free" : " still bound");
  }
}

// An upgrade: the build before wrote its book in the layout before (the
// system's raw socket addresses, no target), and its relay's sessions come
// back all the same, through the restart after it too.
TEST(TakeBackTest, ABookOfTheLayoutBeforeIsTakenBackAndGoesOnInIt) {
  EchoTarget target("127.0.0.1", true);
  const net::UdpAddr relayAddr = literal("127.0.0.1:" + std::to_string(freePort()));
  // That layout: "ferngate book 1", the listening address at 16, how the
  // target was shown the clients at 48, a 64-byte header; then for each
  // port ten 64-bit words: the state, the time, each address in four.
  constexpr size_t kHeader = 64, kEntry = 80;
  auto map = net::SharedMap::create("ferngate-sessions", kHeader + 65536 * kEntry);
  ASSERT_TRUE(map);
  std::byte* bytes = map->bytes().data();
  std::memcpy(bytes, "ferngate book 1", 16);
  std::memcpy(bytes + 16, &relayAddr, sizeof relayAddr);
  UdpPeer client("127.0.0.1");
  net::UniqueFd socket = sessionSocket(target.addr());
  const uint16_t kept = portOf(socket.get());
  std::byte* entry = bytes + kHeader + size_t{kept} * kEntry;
  const uint64_t live = 1;
  const net::UdpAddr caddr = client.addr();
  std::memcpy(entry, &live, sizeof live);
  std::memcpy(entry + 16, &caddr, sizeof caddr);
  std::memcpy(entry + 48, &relayAddr, sizeof relayAddr);
  auto queue = net::datagramPair();
  ASSERT_TRUE(queue);
  const int fd = socket.get();
  ASSERT_TRUE(
      net::sendFds(queue->in.get(), std::span(&udpproxy::kSocketsTag, 1), std::span(&fd, 1)));
  socket.reset();

  ServiceStore store;
  const std::map<std::string, std::string> env{{"FERNGATE_TARGET", target.addr().toString()},
                                               {"FERNGATE_PORT", relayAddr.toString()},
                                               {"NOTIFY_SOCKET", store.path()}};
  RelayLimits limits{
      .cpus = {allowedCpus().front()},
      .stored = {{"sessions-book", map->fd()}, {"sessions-0-0-base-out", queue->out.get()}}};
  auto relay = std::make_unique<RelayProcess>(env, limits);
  ASSERT_TRUE(store.awaitReady());
  std::set<uint16_t> upstream;
  for (const std::string round : {"first", "second"}) {
    SCOPED_TRACE(round);
    std::optional<std::string> said;
    for (auto line = relay->line(); line && !said; line = relay->line(1000ms)) {
      if (message(*line).find("taken back") != std::string::npos) said = message(*line);
    }
    EXPECT_EQ(said, "sessions: 1 taken back from the last run");
    client.sendTo(relayAddr, round);
    ASSERT_TRUE(client.recv());
    ASSERT_TRUE(eventually([&] {
      for (const auto& d : target.received()) {
        if (d.payload == round) upstream.insert(d.from.port());
      }
      return upstream.size() >= 1;
    }));
    ASSERT_EQ(::kill(relay->pid(), SIGTERM), 0);
    ASSERT_EQ(relay->killedBy(), SIGTERM);
    store.drain();
    // The book stays in a service manager's store as it was handed over:
    // this one never had it.
    limits.stored = store.handOver();
    limits.stored.emplace_back("sessions-book", map->fd());
    relay = std::make_unique<RelayProcess>(env, limits);
    ASSERT_TRUE(store.awaitReady());
  }
  EXPECT_EQ(upstream, std::set<uint16_t>{kept});
}

// As the shipped unit runs it, without privileges: there the kernel refuses
// a message of descriptors once the user's sockets in flight pass its
// descriptor limit, and every kept session is one of those. With its room
// nearly full, a restart and a crash keep every session.
TEST(KeepUnprivilegedTest, ARestartAndACrashNearTheRoomsLimitKeepEverySession) {
  constexpr uint64_t kNofile = 2500;
  ASSERT_TRUE(raiseOwnDescriptorLimit(kNofile + 200));
  EchoTarget target("127.0.0.1", true);
  ServiceStore store;
  const net::UdpAddr relayAddr = literal("127.0.0.1:" + std::to_string(freePort()));
  const uint16_t metricsPort = freePort();
  // Root's relay runs as nobody; anyone else's as that user, as unprivileged.
  const std::optional<uid_t> user =
      ::geteuid() == 0 ? std::optional<uid_t>(65534) : std::optional<uid_t>();
  char dirTemplate[] = "/tmp/ferngate-nobody-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string runtimeDir = dirTemplate;
  if (user) {
    ASSERT_EQ(::chown(runtimeDir.c_str(), *user, *user), 0);
  }
  const std::map<std::string, std::string> env{
      {"FERNGATE_TARGET", target.addr().toString()},
      {"FERNGATE_PORT", relayAddr.toString()},
      {"FERNGATE_METRICS", "127.0.0.1:" + std::to_string(metricsPort)},
      {"RUNTIME_DIRECTORY", runtimeDir},
      {"NOTIFY_SOCKET", store.path()}};
  const std::vector<int> cpus = allowedCpus();
  RelayLimits limits{
      .nofile = kNofile,
      .cpus = std::vector<int>(cpus.begin(), cpus.begin() + std::min<size_t>(2, cpus.size())),
      .user = user};
  auto relay = std::make_unique<RelayProcess>(env, limits);
  ASSERT_TRUE(store.awaitReady());
  const int64_t room = metricSample(scrape(metricsPort), "ferngate_sessions_room");
  ASSERT_GT(room, 100) << "the room at " << kNofile << " descriptors";
  // All the room but a few sessions.
  std::vector<UdpPeer> clients(static_cast<size_t>(room - 5));
  auto pingAll = [&](const std::string& round) {
    for (size_t i = 0; i < clients.size(); ++i) {
      clients[i].sendTo(relayAddr, round + " " + std::to_string(i));
      ASSERT_TRUE(clients[i].recv()) << round << ": client " << i << " heard nothing";
    }
  };
  ASSERT_NO_FATAL_FAILURE(pingAll("first"));
  std::vector<std::string> said;
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "restart" : "crash");
    ASSERT_EQ(::kill(relay->pid(), signal), 0);
    ASSERT_EQ(relay->killedBy(), signal);
    store.drain();
    limits.stored = store.handOver();
    relay = std::make_unique<RelayProcess>(env, limits);
    ASSERT_TRUE(store.awaitReady());
    for (auto line = relay->line(); line; line = relay->line(1000ms)) {
      if (!message(*line).starts_with("sessions: ")) continue;
      said.push_back(message(*line));
      if (said.back().find("taken back") != std::string::npos) break;
    }
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(),
              "sessions: " + net::withCommas(clients.size()) + " taken back from the last run");
    ASSERT_NO_FATAL_FAILURE(pingAll(signal == SIGTERM ? "second" : "third"));
  }
  // Each client's datagrams went up through one port, the one it had first.
  std::map<std::string, std::set<uint16_t>> upstream;
  for (const auto& d : target.received()) {
    upstream[d.payload.substr(d.payload.find(' '))].insert(d.from.port());
  }
  EXPECT_EQ(upstream.size(), clients.size());
  for (const auto& [client, ports] : upstream) EXPECT_EQ(ports.size(), 1u) << "client" << client;
  for (const auto& line : said) EXPECT_EQ(line.find("full"), std::string::npos) << line;
  relay.reset();
  std::filesystem::remove_all(runtimeDir);
}

}  // namespace
}  // namespace ferngate::test
