// Test helpers: loopback UDP peers and the built relay run as a child process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/addr.hpp"
#include "net/clock.hpp"
#include "net/fd.hpp"
#include "net/udp.hpp"

namespace ferngate::test {

using namespace std::chrono_literals;
using net::monotonicNow;

// A received datagram and its sender.
struct Datagram {
  std::string payload;
  net::UdpAddr from;
};

// A UDP socket on loopback: bound to `host`:0, or connected to `connectTo`.
class UdpPeer {
 public:
  explicit UdpPeer(const std::string& host = "127.0.0.1", uint16_t port = 0);
  // Connected to `to`, from `from` where it has a host.
  static UdpPeer connected(const net::UdpAddr& to, const net::UdpAddr& from = {});

  net::UdpAddr addr() const;
  uint16_t port() const { return addr().port(); }
  void sendTo(const net::UdpAddr& to, const std::string& payload) const;
  void send(const std::string& payload) const;  // connected peers only
  // The next datagram, or nothing once `timeout` has passed.
  std::optional<Datagram> recv(std::chrono::milliseconds timeout = 2000ms) const;
  int fd() const { return sock.get(); }

 private:
  struct Unbound {};
  explicit UdpPeer(Unbound) {}
  net::UniqueFd sock;
};

// Whether `fd` polls readable within `timeout`.
bool readableWithin(int fd, std::chrono::milliseconds timeout);

// Waits up to `timeout` for `conn` to be readable, then reads it without
// waiting: nothing when no datagram came in time.
[[nodiscard]] net::Result<std::optional<size_t>> readWithin(
    const net::UdpSocket& conn, std::span<std::byte> buf,
    std::chrono::milliseconds timeout = 2000ms);

// Parses an address literal or fails the test.
net::UdpAddr literal(const std::string& text);

// A UDP port on 127.0.0.1 and [::1] that nothing was bound to a moment ago,
// from the 8000 ports below the ephemeral range.
uint16_t freePort();
// A port as freePort() gives, for a target that is down: nothing answers
// on 127.0.0.1 (datagrams sent there are refused) until the test binds it,
// and no other test's freePort() can pick it meanwhile, as its [::1] side
// stays bound while this process runs.
uint16_t closedPort();
// The first port of the kernel's ephemeral range.
int ephemeralPortsFrom();

// A number the kernel shows under /proc/sys, by its sysctl name
// ("net.core.rmem_max"); 0 when it cannot be read.
size_t kernelSetting(const std::string& name);

// True once some socket is bound to UDP `port` (from /proc/net/udp{,6}).
bool portBound(uint16_t port);
// The bytes waiting in the receive queues of the UDP sockets bound to
// `port`, summed; nothing when no socket is bound to it.
std::optional<size_t> receiveQueued(uint16_t port);
// The datagrams the kernel dropped at the UDP sockets bound to `port`, summed.
uint64_t kernelDropsAt(uint16_t port);

// How a RelayProcess is started, beyond its environment.
struct RelayLimits {
  std::optional<uint64_t> nofile = std::nullopt;  // soft and hard RLIMIT_NOFILE
  const char* binary = nullptr;                   // another executable than the relay's
  int closedStd = 0;                              // bit N: descriptor N is closed when it starts
  size_t logPipeSize = 1 << 20;                   // the standard error pipe's capacity
  std::vector<int> cpus = {};                     // the CPUs it may run on; none: as the test
  std::string cgroup = {};                        // a cgroup folder it starts in; none: the test's
  bool pidNamespace = false;                      // PID 1 of a PID namespace of its own
  bool procWithoutSys = false;                    // /proc shows processes only (no /proc/sys)
  std::optional<uid_t> user = std::nullopt;       // run as this user and group, no capabilities
  std::vector<int> handOver = {};  // sockets passed as a service manager does, listen-0 ...
  // Further descriptors passed so, after those, by name: what a ServiceStore kept.
  std::vector<std::pair<std::string, int>> stored = {};
};

// A service manager's side of a Type=notify service, as systemd keeps it: the
// socket named by NOTIFY_SOCKET, and the file-descriptor store that FDSTORE=1
// fills (one copy of each open file, however often it is stored) and
// FDSTOREREMOVE=1 empties by name.
class ServiceStore {
 public:
  ServiceStore();
  ~ServiceStore();
  ServiceStore(const ServiceStore&) = delete;
  ServiceStore& operator=(const ServiceStore&) = delete;

  // NOTIFY_SOCKET's value.
  const std::string& path() const { return where; }
  // Reads notifications until READY=1, or until `timeout` passes: whether
  // it came.
  bool awaitReady(std::chrono::milliseconds timeout = 20s);
  // Reads the notifications queued now.
  void drain();
  // The store, in the order it was filled, as RelayLimits::stored takes it.
  std::vector<std::pair<std::string, int>> handOver() const;
  // How many descriptors are stored under names that start with `prefix`.
  size_t count(std::string_view prefix) const;

 private:
  // One notification; whether it said READY=1.
  bool receiveOne();

  std::string where;
  net::UniqueFd sock;
  std::vector<std::pair<std::string, net::UniqueFd>> fds;
};

// The names of process `pid`'s threads, as /proc shows them (empty once it
// is gone).
std::multiset<std::string> threadNames(pid_t pid);

// The CPUs this process may run on, in order.
std::vector<int> allowedCpus();

// The relay's executable run with exactly the environment given (plus TZ),
// its standard error read line by line. The destructor kills it by its pid.
class RelayProcess {
 public:
  using Limits = RelayLimits;
  explicit RelayProcess(const std::map<std::string, std::string>& env, Limits limits = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  pid_t pid() const { return child; }
  // Whether the relay serves on `port`: bound, and its threads started (the
  // first shard's answers' thread runs). The port alone can be a probe's for a moment.
  // A build that names no threads counts as serving once bound.
  bool serving(uint16_t port) const;
  // The next line of standard error without its newline, or nothing if none
  // comes within `timeout` (or the stream ended).
  std::optional<std::string> line(std::chrono::milliseconds timeout = 5000ms);
  // Lines until the stream ends or `timeout` passes with no line.
  std::vector<std::string> lines(std::chrono::milliseconds timeout = 5000ms);
  // Stops reading standard error for good: the relay's next line finds no
  // reader.
  void closeLog() { logPipe.reset(); }
  // The pipe of standard error, to read it raw.
  int logFd() const { return logPipe.get(); }
  // Waits for the process to end; its exit status, or nothing on timeout or
  // death by signal.
  std::optional<int> wait(std::chrono::milliseconds timeout = 5000ms);
  // The same for a death by signal: the signal, or nothing on timeout or exit.
  std::optional<int> killedBy(std::chrono::milliseconds timeout = 5000ms);

 private:
  // waitpid's status once the process has ended within `timeout`.
  std::optional<int> status(std::chrono::milliseconds timeout);

  pid_t child = -1;
  bool reaped = false;
  net::UniqueFd logPipe;
  std::string pendingText;
  bool logEnded = false;
};

// Starts the relay on ":PORT" or "HOST:PORT" towards `target` and waits until it
// is bound and has logged its start-up line.
struct RunningRelay {
  uint16_t port;
  std::unique_ptr<RelayProcess> process;
};
RunningRelay startRelay(const std::string& listenHost, const net::UdpAddr& target,
                        RelayProcess::Limits limits = {},
                        const std::map<std::string, std::string>& extraEnv = {});

// The relay with short sweep timings (ferngate_testrelay) on 127.0.0.1,
// towards an echoing `target`; a removed session keeps its port for one
// sweep period. Returns once a first round trip has shown
// that all its threads are up; that round trip's session stays until swept.
RunningRelay startTestRelay(const net::UdpAddr& target, std::chrono::milliseconds sweepPeriod,
                            std::chrono::milliseconds idleLimit);

// Starts a program (found on PATH where its name has no slash), standard
// input from `input` where it is a descriptor, its output discarded when
// `quiet`. Safe to call while other threads run.
pid_t spawn(std::vector<std::string> argv, int input = -1, bool quiet = false);

// A program run with its output discarded, killed by its pid at the end.
class Child {
 public:
  explicit Child(std::vector<std::string> argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid = -1;
};

// Sends one UDP datagram from `from` to `to` with its IP header written by
// hand, so that its source may be any address and port (one a relay holds,
// one that no single host can have). For IPv6 the UDP header can follow a
// Destination Options header. False when raw sockets cannot be had (they
// need CAP_NET_RAW). IPv4's kernel fills in a source of 0.0.0.0.
struct RawOptions {
  bool destOptions = false;
};
bool sendRaw(const net::UdpAddr& from, const net::UdpAddr& to, const std::string& payload,
             RawOptions options = {});

// Sends `request` to 127.0.0.1:`port` over TCP and returns all that comes
// back before the server closes, or what came within `timeout`.
std::string httpRequest(uint16_t port, const std::string& request,
                        std::chrono::milliseconds timeout = 5000ms);
// GET /metrics of the endpoint on 127.0.0.1:`port`, the whole response.
std::string scrape(uint16_t port, std::chrono::milliseconds timeout = 5000ms);
// The value of one sample of an exposition, `name` with its labels as
// exposed, or -1.
int64_t metricSample(const std::string& exposition, const std::string& name);

// Runs `body` on a thread of its own inside a new network namespace with its
// loopback up, and everything that thread forks lives there too. The
// namespace goes when the thread and its children are gone. Returns why not,
// when it cannot be made.
std::optional<std::string> inNewNamespace(const std::function<void()>& body);

// Raises this process's soft descriptor limit to its hard one, for a test
// that holds thousands of sockets (each test runs in a process of its own,
// and a fresh shell's soft limit is 1,024); whether `needed` then fit.
[[nodiscard]] bool raiseOwnDescriptorLimit(size_t needed = 0);

// Runs a shell command quietly; true when it succeeded.
bool sh(const std::string& command);

// A named network namespace, made with ip(8) and deleted with it; not
// ok() where it cannot be made, or its links cannot be set up.
class Netns {
 public:
  explicit Netns(std::string name);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return made; }
  const std::string& id() const { return name; }
  // Runs `command` with sh inside the namespace; true when it succeeded.
  bool exec(const std::string& command) const;
  // Runs `body` on a thread that has entered the namespace: its sockets,
  // and the processes it forks, live there.
  void run(const std::function<void()>& body) const;
  // Turns the transmit and receive checksum offloads of `device` off, as
  // ethtool -K DEVICE tx off rx off does: what it sends carries a checksum
  // computed in full, and what it receives is verified in software.
  bool checksumsInSoftware(const std::string& device) const;
  // A counter of the namespace's /proc/net/snmp ("Udp", "InCsumErrors") or,
  // for a `protocol` ending in 6, /proc/net/snmp6 ("Udp6", "InCsumErrors");
  // -1 where there is none.
  int64_t snmp(const std::string& protocol, const std::string& field) const;

 private:
  std::string name;
  bool made = false;
};

// Descriptors and threads of process `pid`, and a number from its
// /proc/PID/status ("VmRSS:", in KiB; "Threads:").
size_t openDescriptors(pid_t pid);
size_t statusField(pid_t pid, const std::string& key);
inline size_t threadCount(pid_t pid) {
  return statusField(pid, "Threads:");
}

// The message of a log line after its "YYYY/MM/DD HH:MM:SS " stamp; fails the
// test when the stamp is malformed.
std::string message(const std::string& logLine);

// What a folded log message stands for: its text without the count, and
// the failures it counts, itself and the N more of "TEXT (and N more in
// S s)" (N may have thousands separators).
struct Folded {
  std::string text;
  int64_t count = 1;
};
Folded folded(const std::string& message);

// Waits until `pred` holds or `timeout` passes; returns pred's last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace ferngate::test

namespace ferngate::test {

// A target that echoes every datagram to its sender, on a thread of its own,
// and with `record` keeps what it received.
class EchoTarget {
 public:
  explicit EchoTarget(const std::string& host = "127.0.0.1", bool record = false);
  ~EchoTarget();
  EchoTarget(const EchoTarget&) = delete;
  EchoTarget& operator=(const EchoTarget&) = delete;
  net::UdpAddr addr() const { return bound; }
  // Sends `payload` to `to` from the target's own socket.
  void sendFrom(const net::UdpAddr& to, const std::string& payload) const;
  // Datagrams received, counted before they are echoed.
  size_t echoed() const { return echoCount.load(); }
  // What arrived, in order, when recording.
  std::vector<Datagram> received() const;

 private:
  std::unique_ptr<net::UdpSocket> conn;
  net::UdpAddr bound;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> echoCount{0};
  mutable std::mutex mutex;
  std::vector<Datagram> arrivals;  // guarded by mutex
  std::jthread thread;
};

}  // namespace ferngate::test
