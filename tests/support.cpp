/*
 * Starts the relay as a child process and surrounds it with what a test needs: UDP peers, an
 * echoing target, a receiver for systemd-style notify messages, network namespaces, raw packets
 * and readers of /proc. startRelay() takes a port from freePort(), passes it in a RelayProcess's
 * environment, then waits for the first log line and for serving(). Sockets a relay leaves in a
 * ServiceStore can go to the next RelayProcess through handOver(). Many helpers report trouble as
 * a non-fatal gtest failure and still return, so a test carries on after them. Port lookups follow
 * the calling thread's network namespace, so code run by inNewNamespace() or Netns::run() sees its
 * own ports.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#ifndef FERNGATE_BIN
#error "FERNGATE_BIN must name the relay's executable"
#endif

namespace ferngate::test {

namespace {

// A failed socket() marks the test as failed but still returns, so callers go on with an empty
// descriptor and their next call fails as well.
net::UniqueFd udpSocket(int family) {
  net::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) ADD_FAILURE() << "socket: " << std::strerror(errno);
  return fd;
}

}  // namespace

// Text that does not parse marks the test as failed and yields a default address, so callers need
// no check of their own.
net::UdpAddr literal(const std::string& text) {
  auto a = net::parseUdpAddr(text);
  if (!a) ADD_FAILURE() << a.error().text();
  return a.value_or(net::UdpAddr{});
}

UdpPeer::UdpPeer(const std::string& host, uint16_t port) {
  const net::UdpAddr local = literal(
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port));
  sock = udpSocket(local.sockaddrPtr()->sa_family);
  if (::bind(sock.get(), local.sockaddrPtr(), local.sockaddrLen()) != 0) {
    ADD_FAILURE() << "bind " << host << ": " << std::strerror(errno);
  }
}

// Binding comes before connecting, because connect() would otherwise choose the source address
// itself. Once connected, the socket takes datagrams from `to` alone and is told of ICMP refusals,
// which recv() has to step over.
UdpPeer UdpPeer::connected(const net::UdpAddr& to, const net::UdpAddr& from) {
  UdpPeer p{Unbound{}};
  p.sock = udpSocket(to.sockaddrPtr()->sa_family);
  if (from.hasHost() && ::bind(p.sock.get(), from.sockaddrPtr(), from.sockaddrLen()) != 0) {
    ADD_FAILURE() << "bind " << from.toString() << ": " << std::strerror(errno);
  }
  if (::connect(p.sock.get(), to.sockaddrPtr(), to.sockaddrLen()) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  return p;
}

net::UdpAddr UdpPeer::addr() const {
  // A sockaddr_in6 is large enough for an IPv4 address too, and the kernel sets `len` to the size
  // it really wrote.
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  getsockname(sock.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return net::UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), len);
}

void UdpPeer::sendTo(const net::UdpAddr& to, const std::string& payload) const {
  if (::sendto(sock.get(), payload.data(), payload.size(), 0, to.sockaddrPtr(), to.sockaddrLen()) <
      0) {
    ADD_FAILURE() << "sendto " << to.toString() << ": " << std::strerror(errno);
  }
}

// Works only on a peer made by connected(), since no destination is given here.
void UdpPeer::send(const std::string& payload) const {
  if (::send(sock.get(), payload.data(), payload.size(), 0) < 0) {
    ADD_FAILURE() << "send: " << std::strerror(errno);
  }
}

// Whether `fd` has something to read before `deadline` (checked at least once).
static bool readableBefore(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd p{fd, POLLIN, 0};
  // The clamp to 0 matters because poll() takes a negative timeout as "wait for ever", and a
  // deadline already past gives a negative number. An error or a hang-up also counts as readable,
  // so the read that follows can still fail or find the end of the stream.
  return ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) > 0;
}

bool readableWithin(int fd, std::chrono::milliseconds timeout) {
  return readableBefore(fd, std::chrono::steady_clock::now() + timeout);
}

// Three outcomes: an error when the read fails, an empty optional when nothing came in time, and
// otherwise the datagram's size, which may be 0 for an empty datagram.
net::Result<std::optional<size_t>> readWithin(const net::UdpSocket& conn, std::span<std::byte> buf,
                                              std::chrono::milliseconds timeout) {
  if (!readableBefore(conn.fd(), std::chrono::steady_clock::now() + timeout)) {
    return std::optional<size_t>{};
  }
  net::ReceiveBatch one(buf.size());
  auto n = conn.readBatch(one, 1);
  if (!n) return std::unexpected(std::move(n.error()));
  // The socket was readable but gave no datagram; the caller sees this as a timeout.
  if (*n == 0) return std::optional<size_t>{};
  std::copy(one[0].payload.begin(), one[0].payload.end(), buf.begin());
  return std::optional<size_t>{one[0].payload.size()};
}

std::optional<Datagram> UdpPeer::recv(std::chrono::milliseconds timeout) const {
  // The deadline is fixed once, so going round the loop after a failed read does not lengthen the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!readableBefore(sock.get(), deadline)) return std::nullopt;
    // Larger than the biggest UDP payload, so no datagram is cut short.
    char buf[65536];
    sockaddr_in6 sa{};
    socklen_t len = sizeof sa;
    // MSG_DONTWAIT because poll() can report a datagram that the kernel then discards, for a bad
    // checksum for example. A blocking read would then wait past the deadline.
    const ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) continue;  // a refusal reported on a connected socket, for one
    return Datagram{std::string(buf, static_cast<size_t>(n)),
                    net::UdpAddr::fromSockaddr(reinterpret_cast<sockaddr*>(&sa), len)};
  }
}

int ephemeralPortsFrom() {
  // These values stand when the file cannot be opened. Only the lower bound is used.
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // The floor of 2048 keeps freePort()'s range from being empty, as its bottom is never below
  // 1024.
  return std::max(low, 2048);
}

uint16_t freePort() {
  // Below the ephemeral range, where no socket lands unless it asks for the
  // port by number: the port stays free until the relay binds it, however
  // many sockets other tests open meanwhile.
  const int top = ephemeralPortsFrom(), bottom = std::max(1024, top - 8000);
  // Seeding with the process ID makes test processes that run side by side begin at different
  // ports, and the atomic does the same for threads. With the usual lower bound of 32768 the range
  // is 24768 to 32767, 8000 ports. The step 7919 shares no factor with 8000, so a call's 200
  // attempts try 200 different ports, and one just handed out is not soon offered again.
  static std::atomic<uint32_t> salt{static_cast<uint32_t>(::getpid()) * 2654435761u};
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<uint16_t>(
        bottom + (salt.fetch_add(7919) % static_cast<uint32_t>(top - bottom)));
    bool free = true;
    // The port must be free on both loopback addresses, since a test may use either family. Each
    // probe socket closes at the end of its round, which leaves the port free for the relay to
    // bind.
    for (const std::string host : {"127.0.0.1", "[::1]"}) {
      const net::UdpAddr a = literal(host + ":" + std::to_string(port));
      net::UniqueFd fd = udpSocket(a.sockaddrPtr()->sa_family);
      free = free && ::bind(fd.get(), a.sockaddrPtr(), a.sockaddrLen()) == 0;
    }
    if (free) return port;
  }
  ADD_FAILURE() << "no free UDP port";
  return 0;
}

uint16_t closedPort() {
  static std::vector<std::unique_ptr<UdpPeer>> held;
  const uint16_t port = freePort();
  held.push_back(std::make_unique<UdpPeer>("::1", port));
  return port;
}

namespace {

// What /proc shows of the UDP sockets bound to `port`: the bytes waiting in
// their receive queues and the datagrams the kernel dropped there, summed;
// nothing when no socket is bound to it.
struct PortState {
  size_t queued = 0;
  uint64_t drops = 0;
};
std::optional<PortState> udpPort(uint16_t port) {
  char hex[8];
  // The form in which /proc prints a port: 5353 becomes ":14E9 ". The colon and the space tie the
  // match to the whole port field, so digits of the address cannot match.
  std::snprintf(hex, sizeof hex, ":%04X ", port);
  std::optional<PortState> state;
  // The calling thread's network namespace, which need not be the process's.
  for (const char* path : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
    std::ifstream in(path);
    std::string row;
    std::getline(in, row);  // header
    while (std::getline(in, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, state_, queues;
      fields >> slot >> local >> remote >> state_ >> queues;  // queues: "tx:rx" in hex
      if (!(local + " ").ends_with(hex)) continue;
      const auto colon = queues.find(':');
      // The first matching row creates the state, which is how a bound socket with an empty queue
      // (0) differs from no socket at all (nothing).
      if (!state) state.emplace();
      // The part after the colon is the receive queue in hex: "00000000:00000900" adds 2304 bytes.
      state->queued +=
          colon == std::string::npos ? 0 : std::stoul(queues.substr(colon + 1), nullptr, 16);
      std::string field, last;
      while (fields >> field) last = field;  // drops: the row's last field
      state->drops += last.empty() ? 0 : std::stoull(last);
    }
  }
  return state;
}

}  // namespace

// Nothing means that no socket is bound to the port, while 0 means one is bound and has been read
// empty.
std::optional<size_t> receiveQueued(uint16_t port) {
  auto state = udpPort(port);
  if (!state) return std::nullopt;
  return state->queued;
}

// Gives 0 both for no drops and for no socket. The count belongs to the sockets bound now, so it
// does not carry over when one is closed and another takes its port.
uint64_t kernelDropsAt(uint16_t port) {
  return udpPort(port).value_or(PortState{}).drops;
}

ServiceStore::ServiceStore() {
  where = (std::filesystem::temp_directory_path() /
           ("ferngate-notify-" + std::to_string(::getpid()) + "-" + std::to_string(monotonicNow())))
              .string();
  sock.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The structure was zeroed and the copy stops one byte short, so the path always ends in a null
  // byte.
  std::strncpy(sa.sun_path, where.c_str(), sizeof sa.sun_path - 1);
  if (!sock || ::bind(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ADD_FAILURE() << "notify socket " << where << ": " << std::strerror(errno);
  }
  // A relay run as another user sends here too.
  ::chmod(where.c_str(), 0666);
  // Room for every store message a relay with many shards sends at once.
  const int room = 4 << 20;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
}

ServiceStore::~ServiceStore() {
  ::unlink(where.c_str());
}

// Takes one notify message without waiting and applies it to `fds`. The result says only whether
// the message carried READY=1, so false can mean an empty queue or a store message that was
// handled.
bool ServiceStore::receiveOne() {
  char text[4096];
  // Room for 253 descriptors, the most the kernel passes in one message, aligned because the
  // buffer is read as cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(253 * sizeof(int))];
  iovec iov{text, sizeof text - 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_CMSG_CLOEXEC keeps the received descriptors from leaking into programs the test starts
  // later.
  const ssize_t n = ::recvmsg(sock.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return false;
  // Takes ownership of each descriptor before the text is looked at, so those that are not stored
  // below close on return.
  std::vector<net::UniqueFd> got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The header's length covers itself and the data, so the difference divided by the size of an
    // int is the number of descriptors: 12 bytes of data are three.
    for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      got.emplace_back(fd);
    }
  }
  std::map<std::string, std::string> fields;
  std::istringstream lines(std::string(text, static_cast<size_t>(n)));
  for (std::string line; std::getline(lines, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) {
      // Splits at the first "=", so a value may contain more of them. When a key comes twice, the
      // last one wins.
      fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  // "stored" is also the name systemd gives to descriptors that arrive without FDNAME.
  const std::string name = fields.contains("FDNAME") ? fields["FDNAME"] : "stored";
  // Looking up a missing key adds an empty value, which does not equal "1", so an absent field
  // reads as not set.
  if (fields["FDSTORE"] == "1") {
    // A socket sent twice arrives under two descriptor numbers, so identity is judged by device
    // and inode. If fstat() fails, the two count as different and the descriptor is kept.
    auto sameFile = [](int a, int b) {
      struct stat x {
      }, y{};
      return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev &&
             x.st_ino == y.st_ino;
    };
    for (auto& fd : got) {
      // The name plays no part in this check: a file already stored under one name is not stored
      // again under another, and the new copy closes.
      const bool known = std::any_of(fds.begin(), fds.end(), [&](const auto& kept) {
        return sameFile(kept.second.get(), fd.get());
      });
      if (!known) fds.emplace_back(name, std::move(fd));
    }
  }
  if (fields["FDSTOREREMOVE"] == "1") {
    // Removes all descriptors stored under this name and closes them, since the list owns them.
    std::erase_if(fds, [&](const auto& kept) { return kept.first == name; });
  }
  return fields["READY"] == "1";
}

// Store messages that arrive before READY=1 are applied along the way. The wait runs in steps of
// 100 ms, so it can overrun `timeout` by up to one step, and a timeout of 0 returns false without
// looking.
bool ServiceStore::awaitReady(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (!readableWithin(sock.get(), 100ms)) continue;
    if (receiveOne()) return true;
  }
  return false;
}

// Applies what is already queued without waiting, so that count() and handOver() reflect it. A
// READY=1 among these messages is used up, and a later awaitReady() will not see it.
void ServiceStore::drain() {
  while (readableWithin(sock.get(), 0ms)) receiveOne();
}

// The numbers are lent: the store still owns the descriptors, so they are good only while it holds
// them. RelayProcess makes its own copies.
std::vector<std::pair<std::string, int>> ServiceStore::handOver() const {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& [name, fd] : fds) out.emplace_back(name, fd.get());
  return out;
}

size_t ServiceStore::count(std::string_view prefix) const {
  return static_cast<size_t>(std::count_if(
      fds.begin(), fds.end(), [&](const auto& kept) { return kept.first.starts_with(prefix); }));
}

// Reads the kernel's tables instead of trying to bind, so asking never takes the port from the
// relay.
bool portBound(uint16_t port) {
  return receiveQueued(port).has_value();
}

namespace {

// Where the relays a test starts leave their sessions' ports for the next
// relay (as a service manager's RuntimeDirectory= would be), rather than
// root's /run/ferngate: one folder for the test process, removed as it
// ends.
const std::string& runtimeDirectory() {
  struct Folder {
    std::string path;
    Folder() {
      char tmpl[] = "/tmp/ferngate-runtime-XXXXXX";
      // On failure the path stays empty, and RelayProcess then passes no RUNTIME_DIRECTORY of its
      // own.
      if (::mkdtemp(tmpl) != nullptr) path = tmpl;
    }
    // Runs when the test process exits normally. Children forked by RelayProcess and spawn() leave
    // through exec or exit_group, which run no destructors, so they cannot remove the folder
    // early.
    ~Folder() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

}  // namespace

namespace {

// A copy of the executable at `path` in a folder of its own under /tmp that
// any user can enter, made once for the test process and removed as it ends.
std::string reachableCopy(const std::string& path) {
  struct Copies {
    std::map<std::string, std::string> of;
    std::vector<std::string> dirs;
    std::mutex mutex;
    ~Copies() {
      std::error_code ec;
      for (const auto& dir : dirs) std::filesystem::remove_all(dir, ec);
    }
  };
  static Copies copies;
  // Held through the copying as well, so two threads asking for the same file make one copy.
  std::lock_guard hold(copies.mutex);
  if (auto it = copies.of.find(path); it != copies.of.end()) return it->second;
  char dirTemplate[] = "/tmp/ferngate-bin-XXXXXX";
  // mkdtemp() makes a folder only its owner can enter, hence the chmod. If either step fails, the
  // caller gets the original path back.
  if (::mkdtemp(dirTemplate) == nullptr || ::chmod(dirTemplate, 0755) != 0) return path;
  // Recorded before copying, so the folder is removed at exit even when the copy fails.
  copies.dirs.emplace_back(dirTemplate);
  const std::string copy = std::string(dirTemplate) + "/" +
                           std::filesystem::path(path).filename().string();
  std::error_code ec;
  if (!std::filesystem::copy_file(path, copy, ec) || ::chmod(copy.c_str(), 0755) != 0) {
    return path;
  }
  // Only a finished copy is remembered; after a failure the next call tries again.
  return copies.of[path] = copy;
}

}  // namespace

// Builds all that the child needs (strings, pointer arrays, descriptor copies) before the clone,
// because the child may not allocate. The relay does not inherit the test's environment: it gets
// `env` plus the entries added here. Its standard error becomes the pipe that line() reads.
RelayProcess::RelayProcess(const std::map<std::string, std::string>& env, Limits limits) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // The parent's write end closes when the constructor returns. Otherwise line() would never see
  // the end of the log after the relay exits.
  net::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  // Room for many log lines, so a relay that logs faster than a test reads
  // is not held up writing them.
  fcntl(writeEnd.get(), F_SETPIPE_SZ, static_cast<int>(limits.logPipeSize));
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  if (!env.contains("TZ")) entries.push_back("TZ=UTC");
  if (!env.contains("RUNTIME_DIRECTORY") && !runtimeDirectory().empty()) {
    entries.push_back("RUNTIME_DIRECTORY=" + runtimeDirectory());
  }
  // Sockets handed over as systemd hands its store back: descriptors 3 on,
  // LISTEN_FDS, LISTEN_FDNAMES, and LISTEN_PID, which only the child knows,
  // written into its entry there. Copies at high numbers first, so that
  // moving them to 3 on overwrites none of them.
  std::vector<net::UniqueFd> handed;
  size_t pidEntry = SIZE_MAX;
  std::vector<std::pair<std::string, int>> passed;
  for (size_t i = 0; i < limits.handOver.size(); ++i) {
    // Listening sockets come first as "listen-0", "listen-1" and so on, then the stored ones under
    // their own names. The order of names in LISTEN_FDNAMES must match the order of descriptors
    // from 3 on.
    passed.emplace_back("listen-" + std::to_string(i), limits.handOver[i]);
  }
  passed.insert(passed.end(), limits.stored.begin(), limits.stored.end());
  if (!passed.empty()) {
    std::string names;
    for (const auto& [name, fd] : passed) {
      // F_DUPFD_CLOEXEC picks the lowest free number at or above the one given. With three sockets
      // the targets are 3, 4 and 5, and the copies sit at 100 or higher.
      handed.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100 + handed.size()));
      names += (names.empty() ? "" : ":") + name;
    }
    entries.push_back("LISTEN_FDS=" + std::to_string(passed.size()));
    entries.push_back("LISTEN_FDNAMES=" + names);
    pidEntry = entries.size();
    // The 20 null bytes reserve space for the digits, which the child writes in place without
    // allocating. Those left over end the string.
    entries.push_back("LISTEN_PID=" + std::string(20, '\0'));
  }
  std::vector<char*> envp;
  // Points into `entries`, so nothing may be added to it after this: growing the vector would move
  // the strings.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  // FERNGATE_TEST_BINARY runs the tests against another build of the relay,
  // to see that a test fails where the fault it covers is still there.
  const char* other = std::getenv("FERNGATE_TEST_BINARY");
  // A binary named by the test itself wins over the environment variable, which wins over the
  // built-in path.
  std::string path = limits.binary != nullptr ? limits.binary
                     : other != nullptr       ? other
                                              : FERNGATE_BIN;
  // Another user may not reach a tree under a private home (/root, 0700).
  if (limits.user) path = reachableCopy(path);
  char* argv[] = {path.data(), nullptr};
  const std::string cgroupProcs = limits.cgroup.empty() ? "" : limits.cgroup + "/cgroup.procs";
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (int cpu : limits.cpus) CPU_SET(cpu, &cpus);

  const std::string devNull = "/dev/null";
  // clone() with a new PID namespace makes the child its PID 1, as in a
  // container started without an init; otherwise it is fork().
  child =
      static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD | (limits.pidNamespace ? CLONE_NEWPID : 0),
                                   nullptr, nullptr, nullptr, nullptr));
  if (child == 0) {
    // From here to exec, system calls only, made directly: the test is
    // threaded, and a sanitizer's wrapper of open() or dup2() may wait for
    // a lock that another thread held when it forked, for ever.
    const auto sys = [](long nr, auto... args) { return ::syscall(nr, args...); };
    // dup3() with no flags leaves the new descriptor open across exec, though the pipe itself was
    // made close-on-exec.
    sys(SYS_dup3, writeEnd.get(), STDERR_FILENO, 0);
    const long devnull = sys(SYS_openat, AT_FDCWD, devNull.c_str(), O_RDWR);
    sys(SYS_dup3, devnull, STDIN_FILENO, 0);
    sys(SYS_dup3, devnull, STDOUT_FILENO, 0);
    // A bit mask in which bit n closes descriptor n: 5 closes standard input and standard error.
    for (int fd = 0; fd <= 2; ++fd) {
      if (limits.closedStd & (1 << fd)) sys(SYS_close, fd);
    }
    // Comes after the log pipe has reached standard error, because the pipe's original number may
    // be one of those overwritten here. The high copies close at exec, while those from 3 on stay
    // open.
    for (size_t i = 0; i < handed.size(); ++i) {
      sys(SYS_dup3, handed[i].get(), static_cast<int>(3 + i), 0);
    }
    if (pidEntry != SIZE_MAX) {
      // sizeof counts the literal's null byte, so taking 1 away lands just past the "=".
      char* digits = envp[pidEntry] + sizeof "LISTEN_PID=" - 1;
      char reversed[20];
      int n = 0;
      // Digits come out last first: 4071 is stored as "1704" and turned round by the next loop. In
      // a new PID namespace getpid() gives 1, so the entry reads LISTEN_PID=1.
      for (long pid = sys(SYS_getpid); pid > 0; pid /= 10) reversed[n++] = '0' + pid % 10;
      for (int i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
    }
    if (limits.nofile) {
      // Sets the soft and the hard limit alike, so an unprivileged relay cannot raise it again. It
      // follows the dup3() calls, which fail for a target number at or above the limit.
      rlimit lim{*limits.nofile, *limits.nofile};
      sys(SYS_prlimit64, 0, RLIMIT_NOFILE, &lim, nullptr);
    }
    if (!limits.cpus.empty()) sys(SYS_sched_setaffinity, 0, sizeof cpus, &cpus);
    // Making the mounts private first keeps the new /proc from spreading to the namespace the test
    // runs in.
    if (limits.procWithoutSys) {
      // A mount namespace of its own, where /proc is a new instance limited
      // to processes, as a unit's ProcSubset=pid mounts it.
      if (sys(SYS_unshare, CLONE_NEWNS) != 0 ||
          sys(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          sys(SYS_mount, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") !=
              0) {
        // Each stage has its own exit code, which a test can read through wait(): 125 for the
        // mounts, 126 for the cgroup, 124 for the user and 127 for exec.
        sys(SYS_exit_group, 125);
      }
    }
    if (!cgroupProcs.empty()) {
      // "0" moves the process that writes it.
      const long procs = sys(SYS_openat, AT_FDCWD, cgroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
      if (procs < 0 || sys(SYS_write, procs, "0", 1) != 1) sys(SYS_exit_group, 126);
      sys(SYS_close, procs);
    }
    // The user changes last, since the mounts and the cgroup may need the privileges given up
    // here. Groups go before the user ID for the same reason: after setresuid() the process may no
    // longer change them.
    if (limits.user) {
      const long id = *limits.user;
      if (sys(SYS_setgroups, 0, nullptr) != 0 || sys(SYS_setresgid, id, id, id) != 0 ||
          sys(SYS_setresuid, id, id, id) != 0) {
        sys(SYS_exit_group, 124);
      }
    }
    sys(SYS_execve, path.c_str(), argv, envp.data());
    sys(SYS_exit_group, 127);
  }
  // A PID namespace needs CAP_SYS_ADMIN: without it the caller skips.
  if (child < 0 && !(limits.pidNamespace && errno == EPERM)) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
  }
  logPipe = std::move(readEnd);
}

// A multiset, because threads may share a name. A process that is gone gives an empty set.
std::multiset<std::string> threadNames(pid_t pid) {
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    names.insert(name);
  }
  return names;
}

// A bound port alone is not enough, as the relay binds before its readers start. A process with
// "fg-answers-0" is serving; one with other "fg-" threads only is still starting. A binary that
// names no thread this way counts as serving once its port is bound.
bool RelayProcess::serving(uint16_t port) const {
  if (!portBound(port)) return false;
  const std::multiset<std::string> names = threadNames(child);
  if (names.contains("fg-answers-0")) return true;
  const bool named = std::any_of(names.begin(), names.end(),
                                 [](const std::string& n) { return n.starts_with("fg-"); });
  // An empty list means the process has gone, which is not serving.
  return !named && !names.empty();
}

// The CPUs the calling thread may run on, which can be fewer than the machine has and need not
// start at 0. Empty when the kernel refuses the query.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

RelayProcess::~RelayProcess() {
  // Once the child has been reaped, its number may belong to another process, which must not be
  // killed.
  if (child > 0 && !reaped) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

// Returns one line without its newline. Text after it stays in `pendingText` for the next call, so
// a line split over two reads comes out whole. Nothing is returned on a timeout or after the log
// has ended.
std::optional<std::string> RelayProcess::line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before waiting, so lines already read are returned even with a timeout of 0 or
    // after the relay has exited.
    if (auto nl = pendingText.find('\n'); nl != std::string::npos) {
      std::string l = pendingText.substr(0, nl);
      pendingText.erase(0, nl + 1);
      return l;
    }
    if (logEnded || !readableBefore(logPipe.get(), deadline)) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::read(logPipe.get(), buf, sizeof buf);
    if (n <= 0) {
      logEnded = true;
      // A last line without a newline, as a crash may leave, is returned once; after that there is
      // nothing more.
      if (!pendingText.empty()) {
        std::string l = std::move(pendingText);
        pendingText.clear();
        return l;
      }
      return std::nullopt;
    }
    pendingText.append(buf, static_cast<size_t>(n));
  }
}

// The timeout applies to each line, not to the whole call: it returns after that long without a
// line, or when the log ends. A relay that keeps logging keeps it going.
std::vector<std::string> RelayProcess::lines(std::chrono::milliseconds timeout) {
  std::vector<std::string> out;
  while (auto l = line(timeout)) out.push_back(*l);
  return out;
}

// Polls, since waitpid() has no timeout, and looks at least once even when the timeout is 0. The
// kernel gives the status out once, so after one call has returned it, later calls get nothing.
std::optional<int> RelayProcess::status(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped) {
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) {
      reaped = true;
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Gives the exit code, or nothing when the process is still running or died by a signal. In the
// latter case the status has been collected, so a killedBy() after it finds nothing; call the one
// that fits the expected end.
std::optional<int> RelayProcess::wait(std::chrono::milliseconds timeout) {
  auto s = status(timeout);
  if (s && WIFEXITED(*s)) return WEXITSTATUS(*s);
  return std::nullopt;
}

std::optional<int> RelayProcess::killedBy(std::chrono::milliseconds timeout) {
  auto s = status(timeout);
  if (s && WIFSIGNALED(*s)) return WTERMSIG(*s);
  return std::nullopt;
}

// The target and port set here replace any in `extraEnv`. `listenHost` is used as given, so an
// IPv6 address must already have its brackets. The first log line is consumed, and a test reading
// on starts with the second.
RunningRelay startRelay(const std::string& listenHost, const net::UdpAddr& target,
                        RelayProcess::Limits limits,
                        const std::map<std::string, std::string>& extraEnv) {
  const uint16_t port = freePort();
  std::map<std::string, std::string> env = extraEnv;
  env["FERNGATE_TARGET"] = target.toString();
  env["FERNGATE_PORT"] = listenHost + ":" + std::to_string(port);
  auto process = std::make_unique<RelayProcess>(env, limits);
  // Bounds for a hang, not for speed: a busy machine under a sanitizer may
  // take a while to run a new process.
  auto first = process->line(20s);
  EXPECT_TRUE(first && message(*first) == "ferngate initialized") << first.value_or("(no line)");
  EXPECT_TRUE(eventually([&] { return process->serving(port); }, 20s))
      << "relay never served on port " << port;
  return {port, std::move(process)};
}

// Uses `sweepPeriod` for the retire time too. The warm-up datagram passes only if an answer comes
// back, so `target` must be one that replies.
RunningRelay startTestRelay(const net::UdpAddr& target, std::chrono::milliseconds sweepPeriod,
                            std::chrono::milliseconds idleLimit) {
  auto relay =
      startRelay("127.0.0.1", target, {.nofile = std::nullopt, .binary = FERNGATE_TESTRELAY_BIN},
                 {{"FERNGATE_TEST_SWEEP_MS", std::to_string(sweepPeriod.count())},
                  {"FERNGATE_TEST_IDLE_MS", std::to_string(idleLimit.count())},
                  {"FERNGATE_TEST_RETIRE_MS", std::to_string(sweepPeriod.count())}});
  // Bound is not yet started: the readers come just after.
  UdpPeer warm;
  warm.sendTo(literal("127.0.0.1:" + std::to_string(relay.port)), "warm");
  EXPECT_TRUE(warm.recv()) << "the relay never answered";
  return relay;
}

// Starts a program with the test's own environment and returns its process ID, which the caller
// must reap. An `input` of -1 leaves standard input as it is.
pid_t spawn(std::vector<std::string> argv, int input, bool quiet) {
  // The program's path is found before the fork: the child makes system
  // calls only, directly, as RelayProcess's does, for the same reason.
  std::string path = argv.at(0);
  // A name with a slash is used as it stands. One not found on PATH keeps its bare form, and if
  // exec then fails the child exits with 127.
  if (path.find('/') == std::string::npos) {
    std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (::access((dir + "/" + argv[0]).c_str(), X_OK) == 0) {
        path = dir + "/" + argv[0];
        break;
      }
    }
  }
  std::vector<char*> args;
  // Points into `argv`, which this function owns by value, so the strings last until the fork.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string devNull = "/dev/null";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto sys = [](long nr, auto... a) { return ::syscall(nr, a...); };
    if (input >= 0) sys(SYS_dup3, input, STDIN_FILENO, 0);
    if (quiet) {
      const long devnull = sys(SYS_openat, AT_FDCWD, devNull.c_str(), O_RDWR);
      sys(SYS_dup3, devnull, STDOUT_FILENO, 0);
      sys(SYS_dup3, devnull, STDERR_FILENO, 0);
    }
    sys(SYS_execve, path.c_str(), args.data(), environ);
    sys(SYS_exit_group, 127);
  }
  EXPECT_GT(pid, 0) << "fork: " << std::strerror(errno);
  return pid;
}

Child::Child(std::vector<std::string> argv) : pid(spawn(std::move(argv), -1, true)) {}

// SIGKILL cannot be caught or ignored, so the wait after it ends.
Child::~Child() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// Splits off the suffix of a folded log message: "lost (and 1,234 more in 10 s)" gives "lost" and
// 1235, the extra 1 being the message itself. A message without the suffix counts once.
Folded folded(const std::string& message) {
  static const std::regex counted(R"(^(.*) \(and ([0-9,]+) more in [0-9]+ s\)$)");
  std::smatch m;
  if (!std::regex_match(message, m, counted)) return {message, 1};
  std::string n = m[2];
  std::erase(n, ',');
  return {m[1], 1 + std::stoll(n)};
}

// unshare() moves only the calling thread, so the work happens on a thread of its own and the test
// stays in its namespace. A relay started inside `body` inherits the new one. Returns the reason
// when the namespace could not be set up, in which case `body` did not run.
std::optional<std::string> inNewNamespace(const std::function<void()>& body) {
  std::optional<std::string> why;
  std::jthread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    // Made after unshare(), so the ioctl acts on the new namespace's loopback, which starts out
    // down.
    net::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (!fd || ::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0) {
      why = std::string("bringing lo up: ") + std::strerror(errno);
      return;
    }
    body();
  }).join();
  return why;
}

size_t kernelSetting(const std::string& name) {
  std::string path = "/proc/sys/" + name;
  // "net.core.rmem_max" becomes "/proc/sys/net/core/rmem_max"; the first 10 characters are the
  // fixed prefix. The result is 0 when the file cannot be read.
  std::replace(path.begin() + 10, path.end(), '.', '/');
  size_t value = 0;
  std::ifstream(path) >> value;
  return value;
}

// Counts the entries except "." and "..". Asked about the test's own process, it includes the
// descriptor opendir() itself uses. A process that is gone or may not be inspected gives 0.
size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// `field` must include its colon, as in "VmRSS:", because the file is compared word by word.
// Returns the number that follows without its unit, or 0 when the field is missing.
size_t statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == field) {
      size_t n = 0;
      in >> n;
      return n;
    }
  }
  return 0;
}

// Removes the 20 characters of date, time and trailing space. A line without them fails the test
// and comes back unchanged.
std::string message(const std::string& logLine) {
  static const std::regex stamp(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) )");
  std::smatch m;
  if (!std::regex_search(logLine, m, stamp)) {
    ADD_FAILURE() << "log line without its date and time: " << logLine;
    return logLine;
  }
  // A month above 12 or an hour above 23 has the right shape but fails the test, as swapped fields
  // would.
  EXPECT_LE(std::stoi(m[2]), 12);
  EXPECT_LE(std::stoi(m[4]), 23);
  return logLine.substr(m.length(0));
}

}  // namespace ferngate::test

namespace ferngate::test {

// Binds port 0 so that the kernel picks a free one, then reads it back into `bound`. The thread
// starts last because it uses `conn` at once, and it captures `this`, so the object must stay
// where it is.
EchoTarget::EchoTarget(const std::string& host, bool record) {
  auto listening = net::UdpSocket::listen(
      literal(host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0"));
  if (!listening) {
    ADD_FAILURE() << listening.error().text();
    return;
  }
  conn = std::make_unique<net::UdpSocket>(std::move(*listening));
  bound = conn->localAddr();
  // A test's target must never be where datagrams are lost: past
  // net.core.rmem_max where the test may (as root), or the host's cap.
  const int room = 4 << 20;
  setsockopt(conn->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
  thread = std::jthread([this, record] {
    std::array<std::byte, 65536> buf;
    net::UdpAddr from;
    for (;;) {
      auto n = conn->readFrom(buf, from);
      // Tested before the read's result: shutdown() in the destructor wakes the read, and this
      // ends the loop. With `stopping` unset, a failed read is simply tried again.
      if (stopping.load()) return;
      if (!n) continue;
      if (record) {
        // Recorded before the echo goes out, so a test that has the reply also finds the datagram
        // in received().
        std::lock_guard lock(mutex);
        arrivals.push_back({std::string(reinterpret_cast<const char*>(buf.data()), *n), from});
      }
      ++echoCount;  // before the echo, so whoever has it sees the count
      (void)conn->writeTo(std::span(buf.data(), *n), from);
    }
  });
}

std::vector<Datagram> EchoTarget::received() const {
  std::lock_guard lock(mutex);
  return arrivals;
}

// Sends from the target's own socket, so the datagram carries the same source address as its
// echoes.
void EchoTarget::sendFrom(const net::UdpAddr& to, const std::string& payload) const {
  auto sent = conn->writeTo(std::as_bytes(std::span(payload)), to);
  if (!sent) ADD_FAILURE() << sent.error().text();
}

EchoTarget::~EchoTarget() {
  // The flag must be set before the shutdown. A thread woken first would find it unset and go back
  // to reading.
  stopping.store(true);
  if (conn) conn->shutdown();
}

}  // namespace ferngate::test

namespace ferngate::test {

namespace {

// The Internet checksum of `bytes`, folded into `sum` first.
uint16_t checksum(const std::string& bytes, uint32_t sum = 0) {
  // Adds the bytes as big-endian 16-bit words, with an odd last byte as the high half of a word.
  // Carries are then folded back in: ff ff 00 02 adds up to 0x10001, folds to 0x0002 and gives
  // 0xfffd.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    sum += (static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1]);
  }
  if (bytes.size() % 2) sum += static_cast<uint8_t>(bytes.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

// Copies the object's memory as it is, so header fields must already be in network byte order.
template <class T>
std::string bytesOf(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

// Builds the IP and UDP headers itself, which lets `from` be an address the host does not own.
// Returns false when the raw socket is refused, as it is without CAP_NET_RAW, or when the packet
// was not sent whole.
bool sendRaw(const net::UdpAddr& from, const net::UdpAddr& to, const std::string& payload,
             RawOptions options) {
  const bool six = to.family() == AF_INET6;
  net::UniqueFd fd(::socket(six ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  if (!fd) return false;
  udphdr udp{};
  udp.source = htons(from.port());
  udp.dest = htons(to.port());
  // The length covers the 8-byte header as well: a payload of 5 bytes gives 13.
  udp.len = htons(static_cast<uint16_t>(sizeof udp + payload.size()));
  const net::UdpAddr src = from.unmapped(), dst = to.unmapped();
  // Over IPv6 an IPv4 address goes as its IPv4-mapped form.
  const auto bytes6 = [](const net::UdpAddr& a) {
    if (a.sockaddrPtr()->sa_family == AF_INET6) {
      return bytesOf(reinterpret_cast<const sockaddr_in6*>(a.sockaddrPtr())->sin6_addr);
    }
    return std::string(10, '\0') + std::string(2, '\xff') +
           bytesOf(reinterpret_cast<const sockaddr_in*>(a.sockaddrPtr())->sin_addr);
  };
  std::string addrs;  // source and destination, as the pseudo-header has them
  if (six) {
    addrs = bytes6(src) + bytes6(dst);
  } else {
    addrs = bytesOf(reinterpret_cast<const sockaddr_in*>(src.sockaddrPtr())->sin_addr) +
            bytesOf(reinterpret_cast<const sockaddr_in*>(dst.sockaddrPtr())->sin_addr);
  }
  // Built while the checksum field is still 0, as the calculation requires. The packet therefore
  // takes the header afresh at the end instead of reusing this string.
  const std::string segment = bytesOf(udp) + payload;
  uint32_t pseudo = IPPROTO_UDP + static_cast<uint32_t>(segment.size());
  for (size_t i = 0; i < addrs.size(); i += 2) {
    pseudo += (static_cast<uint8_t>(addrs[i]) << 8) | static_cast<uint8_t>(addrs[i + 1]);
  }
  udp.check = checksum(segment, pseudo);
  std::string packet;
  if (six) {
    // Destination Options: next header UDP, length 0 (8 bytes), one PadN of 4.
    const std::string extension =
        options.destOptions ? std::string("\x11\x00\x01\x04\x00\x00\x00\x00", 8) : std::string();
    ip6_hdr ip{};
    // The version sits in the top four bits, giving 0x60000000, with traffic class and flow label
    // 0.
    ip.ip6_flow = htonl(6u << 28);
    // Leaves out the 40-byte IPv6 header but counts the extension: 8 bytes of options and a
    // 13-byte segment give 21.
    ip.ip6_plen = htons(static_cast<uint16_t>(extension.size() + segment.size()));
    ip.ip6_nxt = static_cast<uint8_t>(extension.empty() ? int{IPPROTO_UDP} : int{IPPROTO_DSTOPTS});
    ip.ip6_hlim = 64;
    std::memcpy(&ip.ip6_src, addrs.data(), 16);
    std::memcpy(&ip.ip6_dst, addrs.data() + 16, 16);
    packet = bytesOf(ip) + extension;
  } else {
    iphdr ip{};
    ip.version = 4;
    // Counted in 32-bit words, so 5 means a 20-byte header without options. The header checksum
    // stays 0 here, as the kernel fills it in for raw sockets.
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    std::memcpy(&ip.saddr, addrs.data(), 4);
    std::memcpy(&ip.daddr, addrs.data() + 4, 4);
    ip.tot_len = htons(static_cast<uint16_t>(sizeof ip + segment.size()));
    packet = bytesOf(ip);
  }
  packet += bytesOf(udp) + payload;
  // A raw IPv6 socket takes the port field as a protocol number, so a UDP port left there could
  // make the kernel refuse the packet.
  const net::UdpAddr dest = dst.withPort(0);
  return ::sendto(fd.get(), packet.data(), packet.size(), 0, dest.sockaddrPtr(),
                  dest.sockaddrLen()) == static_cast<ssize_t>(packet.size());
}

}  // namespace ferngate::test

namespace ferngate::test {

// Sends `request` to 127.0.0.1:`port` and returns all that comes back before
// the server closes, or what came within `timeout`.
std::string httpRequest(uint16_t port, const std::string& request,
                        std::chrono::milliseconds timeout) {
  net::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(port));
  // An empty string stands both for a failed connection and for a server that sent nothing.
  if (!fd || ::connect(fd.get(), to.sockaddrPtr(), to.sockaddrLen()) != 0) return "";
  (void)!::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    // Stops before poll() could be given a negative timeout, which would wait for ever.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string scrape(uint16_t port, std::chrono::milliseconds timeout) {
  // Under HTTP/1.0 the server closes after its answer by default, which lets httpRequest() return
  // before the timeout.
  return httpRequest(port, "GET /metrics HTTP/1.0\r\n\r\n", timeout);
}

// The value of one sample, `name` with its labels as exposed, or -1.
int64_t metricSample(const std::string& exposition, const std::string& name) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    // The match must start the line and end in a space, so "x" finds neither "x_total 3" nor
    // "x{a=\"b\"} 3". Only the whole part of the value is read: 12.5 gives 12.
    if (line.rfind(name + " ", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  }
  return -1;
}

}  // namespace ferngate::test

namespace ferngate::test {

// Raises the soft limit to the hard one and no further, then says whether that is enough. It lasts
// for the whole process, and relays started without a limit of their own inherit it.
bool raiseOwnDescriptorLimit(size_t needed) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  lim.rlim_cur = lim.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= needed;
}

bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

Netns::Netns(std::string name) : name(std::move(name)) {
  // Uses the member, since the parameter of the same name has been moved from. If the name is
  // already taken, `add` fails and `made` stays false, so the destructor leaves that other
  // namespace alone.
  made = sh("ip netns add " + this->name);
  // A container may give a namespace but not CAP_NET_ADMIN in it, without
  // which nothing in it can be set up.
  if (made && !exec("ip link set lo up")) {
    sh("ip netns del " + this->name);
    made = false;
  }
}

Netns::~Netns() {
  if (made) sh("ip netns del " + name);
}

// The command is placed inside single quotes, so it must not contain any itself.
bool Netns::exec(const std::string& command) const {
  return sh("ip netns exec " + name + " sh -c '" + command + "'");
}

// setns() moves only the calling thread, hence a thread of its own, joined before returning so
// that `body` may use the caller's variables. Sockets opened in `body` stay in the namespace after
// the thread has ended.
void Netns::run(const std::function<void()>& body) const {
  std::jthread([&] {
    net::UniqueFd ns(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "setns " << name << ": " << std::strerror(errno);
      return;
    }
    body();
  }).join();
}

// With offload on, packets between virtual devices can travel without a computed checksum; turning
// both directions off makes the kernel compute and verify them. True only if both settings were
// accepted.
bool Netns::checksumsInSoftware(const std::string& device) const {
  bool done = false;
  run([&] {
    net::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    done = static_cast<bool>(sock);
    for (const uint32_t cmd : {uint32_t{ETHTOOL_STXCSUM}, uint32_t{ETHTOOL_SRXCSUM}}) {
      // The 0 turns off the feature that `cmd` names.
      ethtool_value value{cmd, 0};
      ifreq req{};
      std::strncpy(req.ifr_name, device.c_str(), IFNAMSIZ - 1);
      req.ifr_data = reinterpret_cast<char*>(&value);
      done = done && ::ioctl(sock.get(), SIOCETHTOOL, &req) == 0;
    }
  });
  return done;
}

// Returns -1 when the counter is not found. IPv6 counters stand one to a line with the protocol in
// the name, so "Udp6" and "InDatagrams" look for "Udp6InDatagrams".
int64_t Netns::snmp(const std::string& protocol, const std::string& field) const {
  int64_t value = -1;
  run([&] {
    // thread-self: the namespace of this thread, not the process's.
    if (protocol.ends_with("6")) {
      std::ifstream in("/proc/thread-self/net/snmp6");
      std::string name;
      int64_t n = 0;
      while (in >> name >> n) {
        if (name == protocol + field) value = n;
      }
      return;
    }
    std::ifstream in("/proc/thread-self/net/snmp");
    std::string names, values;
    // The IPv4 table comes in pairs of lines, names above and values below, so both are read
    // together and walked in step.
    while (std::getline(in, names) && std::getline(in, values)) {
      // The colon keeps "Udp" from matching the "UdpLite:" rows.
      if (!names.starts_with(protocol + ":")) continue;
      std::istringstream n(names), v(values);
      std::string name, number;
      while (n >> name && v >> number) {
        if (name == field) value = std::stoll(number);
      }
    }
  });
  return value;
}

}  // namespace ferngate::test
