// ferngate: relays UDP datagrams between the clients on one local address and
// one upstream target. Configured by FERNGATE_TARGET and FERNGATE_PORT, by
// FERNGATE_METRICS where the operator wants its counts served over HTTP, and
// by FERNGATE_CLIENT_ADDRESS where the target must learn each client's
// address, and by FERNGATE_DRAIN_IDLE and FERNGATE_DRAIN_DEADLINE for a
// drain (SIGUSR1).
// Any other FERNGATE_ variable is named at start as unknown: a typo such as
// FERNGATE_METRIC would otherwise leave a setting silently unset.
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/clock.hpp"
#include "net/fastpath.hpp"
#include "net/fd.hpp"
#include "net/http_endpoint.hpp"
#include "net/log.hpp"
#include "net/task.hpp"
#include "udpproxy/room.hpp"
#include "udpproxy/udpproxy.hpp"

namespace {

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view{} : std::string_view(value);
}

// A process started with standard input, output or error closed would hand
// those numbers to its first sockets, and log lines written to descriptor 2
// would then go to the target as datagrams. Each one that is closed is
// opened on /dev/null first, as daemons do; a closed standard error simply
// loses the log.
void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);  // the lowest free number: fd
    if (opened < 0) std::_Exit(1);  // not even /dev/null: nothing safe is left to do
  }
}

// Each session holds a descriptor, so the default soft limit (often 1024)
// would cap the relay at about a thousand clients. Raise it to the hard
// limit, as daemons commonly do.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

constexpr std::string_view kKnown[] = {"FERNGATE_TARGET",     "FERNGATE_PORT",
                                       "FERNGATE_METRICS",    "FERNGATE_CLIENT_ADDRESS",
                                       "FERNGATE_DRAIN_IDLE", "FERNGATE_DRAIN_DEADLINE",
                                       "FERNGATE_FASTPATH",   "FERNGATE_FASTPATH_PINS"};

// One line naming every FERNGATE_ variable of the environment that the relay
// does not read; none when there is none.
void nameUnknownVariables() {
  std::string unknown;
  size_t count = 0;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (!name.starts_with("FERNGATE_")) continue;
    if (std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown)) continue;
    if (count++ > 0) unknown += ", ";
    unknown += name;
  }
  if (count == 0) return;
  std::string known;
  for (size_t i = 0; i < std::size(kKnown); ++i) {
    known += i == 0 ? "" : i + 1 == std::size(kKnown) ? " and " : ", ";
    known += kKnown[i];
  }
  ferngate::net::logLine(
      "env " + unknown +
      (count == 1 ? ": unknown variable, not read" : ": unknown variables, not read") +
      "; the relay reads " + known);
}

// The stop signals, SIGUSR1, which drains the relay, and SIGHUP, which only
// says that there is nothing to reload, are taken by a thread of their own. A stop shuts the relay
// down: each shard relays the datagram in its hands and reads no more, so that a stop (systemctl
// restart, docker stop) loses nothing that the relay read, and what comes
// later waits in the kept sockets' queues. A drain ends the relay once it
// is over. They are blocked in every thread, from before the first one
// starts. The first process of a PID namespace (a container started without
// an init) gets a signal only where it has a handler, so each has one,
// which never runs while they are blocked; a parent that ignored or blocked
// them cannot make the relay unstoppable.
sigset_t blockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  struct sigaction caught {};
  caught.sa_handler = [](int) {};
  sigemptyset(&caught.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    sigaction(sig, &caught, nullptr);
    sigaddset(&stop, sig);
  }
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// Ends the process as `sig` would have: by the signal itself, so a service
// manager sees the stop it asked for; as the first process of a PID
// namespace, where the kernel applies no default action, with the status a
// shell gives a process the signal ends.
[[noreturn]] void endBy(int sig) {
  if (getpid() != 1) {
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  }
  std::_Exit(128 + sig);
}

// Stores `fd` in the manager's store under `name`. FDPOLL=0: the manager
// closes a stored socket that polls with an error, as a connected UDP
// socket does after a port-unreachable.
void keepInStore(const std::string& name, int fd) {
  const std::string store = "FDSTORE=1\nFDNAME=" + name + "\nFDPOLL=0";
  (void)sd_pid_notify_with_fds(0, 0, store.c_str(), &fd, 1);
}

// The name of the fast path's maps in the store.
constexpr const char* kFastPathName = "fastpath";

void forgetInStore(const std::string& name) {
  const std::string forget = "FDSTOREREMOVE=1\nFDNAME=" + name;
  (void)sd_notify(0, forget.c_str());
}

// Which socket `fd` is, whichever descriptor holds it; 0 where none.
ino_t socketInode(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// What a service manager kept in its file-descriptor store across a
// restart (LISTEN_FDS, with their names in LISTEN_FDNAMES).
struct HandedOver {
  // The listening sockets, named listen-0 ... listen-N-1, in the group's
  // order; none when they do not make a whole group. They stay in the
  // store until the relay is ready, so that a relay killed while it starts
  // leaves them, and what they queued, to the next one; then those it does
  // not serve on leave it (notifyReady). Whatever else the store holds
  // that is not a session's leaves it at once.
  std::vector<ferngate::net::UniqueFd> listeners;
  // The socket behind each name listen-I handed over (0: none, or not
  // known).
  std::vector<ino_t> storedListeners;
  // The kept sessions' book and queues ("sessions-..."), which the relay
  // forgets itself once it has taken their sessions back.
  std::vector<ferngate::udpproxy::Client::NamedFd> sessions;
  // The fast path's maps, as its privileged step stored them; they leave
  // the store at once, since that step stores them anew before each start.
  std::vector<ferngate::net::UniqueFd> fastPath;
};

HandedOver handedOver() {
  char** names = nullptr;
  const int n = sd_listen_fds_with_names(1, &names);
  HandedOver handed;
  handed.listeners.resize(n > 0 ? static_cast<size_t>(n) : 0);
  handed.storedListeners.resize(handed.listeners.size());
  bool whole = true;
  for (int i = 0; i < n; ++i) {
    ferngate::net::UniqueFd fd(SD_LISTEN_FDS_START + i);
    const std::string_view name = names != nullptr && names[i] != nullptr ? names[i] : "";
    size_t index = SIZE_MAX;
    if (name.starts_with("listen-")) {
      const auto digits = name.substr(7);
      std::from_chars(digits.data(), digits.data() + digits.size(), index);
    }
    if (name.starts_with("sessions-")) {
      handed.sessions.push_back({std::string(name), std::move(fd)});
    } else if (name == kFastPathName) {
      handed.fastPath.push_back(std::move(fd));
    } else if (index < handed.listeners.size() && !handed.listeners[index]) {
      handed.storedListeners[index] = socketInode(fd.get());
      handed.listeners[index] = std::move(fd);
    } else {
      whole = whole && name.empty();  // an unnamed socket is not ours to keep
      // Nothing a later start could use stays in the store.
      if (!name.empty()) forgetInStore(std::string(name));
    }
    if (names != nullptr) std::free(names[i]);
  }
  std::free(names);
  if (!handed.fastPath.empty()) forgetInStore(kFastPathName);
  auto& listeners = handed.listeners;
  while (!listeners.empty() && !listeners.back()) listeners.pop_back();
  for (const auto& fd : listeners) whole = whole && static_cast<bool>(fd);
  if (!whole) listeners.clear();
  return handed;
}

// A whole number of seconds from 1 to a day, from the variable `name`; `fallback`
// where it is unset.
std::chrono::seconds secondsFrom(const char* name, std::chrono::seconds fallback) {
  const std::string_view text = env(name);
  if (text.empty()) return fallback;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n < 1 || n > 86'400) {
    ferngate::net::logFatal(std::string("env ") + name + ": \"" + ferngate::net::quoteText(text) +
                            "\" is not a whole number of seconds from 1 to 86400");
  }
  return std::chrono::seconds(n);
}

// Tells a service manager that started the relay with Type=notify that it
// serves, having first put its listening sockets in the manager's store
// (FileDescriptorStoreMax=), so that across a restart or a crash datagrams
// wait in their queues rather than being refused, and the next relay takes
// them over. Nothing without a manager (no NOTIFY_SOCKET).
// `stored`: the sockets the store held as listen-0 ..., which leave it
// where the relay does not serve on them (it bound anew, or runs fewer
// shards); the store keeps one copy of a socket stored twice.
void notifyReady(const std::vector<int>& listening, const std::vector<ino_t>& stored) {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (i >= listening.size() || stored[i] == 0 || socketInode(listening[i]) != stored[i]) {
      forgetInStore("listen-" + std::to_string(i));
    }
  }
  for (size_t i = 0; i < listening.size(); ++i) {
    keepInStore("listen-" + std::to_string(i), listening[i]);
  }
  (void)sd_notify(0, "READY=1");
}

// Where the relay leaves its sessions' ports for the next relay on `port`
// (Client::keepPortsIn): the runtime directory a service manager gives it
// (RuntimeDirectory=, as $RUNTIME_DIRECTORY), else /run/ferngate for root,
// else $XDG_RUNTIME_DIR/ferngate; none where there is none of these.
std::string portsFile(std::string_view port) {
  std::string dir;
  if (const std::string_view given = env("RUNTIME_DIRECTORY"); !given.empty()) {
    dir = std::string(given.substr(0, given.find(':')));  // the first of several
  } else if (::geteuid() == 0) {
    dir = "/run/ferngate";
  } else if (const std::string_view user = env("XDG_RUNTIME_DIR"); !user.empty()) {
    dir = std::string(user) + "/ferngate";
  } else {
    return {};
  }
  (void)::mkdir(dir.c_str(), 0700);
  std::string name = "ports-";
  for (const char c : port) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '.' || c == ':' || c == '-';
    name += plain ? c : '_';
  }
  return dir + "/" + name;
}

// The kernel fast path (FERNGATE_FASTPATH: the interfaces its clients and
// its target's answers arrive on, by name, comma-separated), and where its
// pins live (FERNGATE_FASTPATH_PINS, a BPF file system; /sys/fs/bpf).
struct FastPathSetting {
  std::vector<std::string> interfaces;
  std::string root;
};
FastPathSetting fastPathSetting() {
  FastPathSetting s;
  std::string_view list = env("FERNGATE_FASTPATH");
  while (!list.empty()) {
    const size_t comma = std::min(list.find(','), list.size());
    if (comma > 0) s.interfaces.emplace_back(list.substr(0, comma));
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  s.root = env("FERNGATE_FASTPATH_PINS").empty() ? "/sys/fs/bpf"
                                                 : std::string(env("FERNGATE_FASTPATH_PINS"));
  return s;
}

// The client-address modes the kernel does not carry as the sockets do: its
// program adds no PROXY header, and sends nothing from a client's address.
// A fast path asked for beside one of them is refused at start, rather than
// served differently.
void refuseUncarriedModes(ferngate::udpproxy::ClientAddress shown, const FastPathSetting& setting) {
  using ferngate::udpproxy::ClientAddress;
  if (shown == ClientAddress::Hidden || setting.interfaces.empty()) return;
  ferngate::net::logFatal(std::string("fast path: env FERNGATE_CLIENT_ADDRESS=") +
                          std::string(ferngate::udpproxy::clientAddressName(shown)) +
                          (shown == ClientAddress::ProxyHeader
                               ? " is not carried in the kernel: its program adds no "
                                 "PROXY header"
                               : " is not carried in the kernel: its program sends "
                                 "nothing from a client's address") +
                          "; unset FERNGATE_FASTPATH or FERNGATE_CLIENT_ADDRESS");
}

// "ferngate fastpath attach [USER]" and "ferngate fastpath detach": the
// privileged steps around the relay (a unit's ExecStartPre=+ and
// ExecStopPost=+), on the relay's own settings. Attaching gives the pins to
// USER, the relay's.
[[noreturn]] void fastPathCommand(int argc, char** argv) {
  using ferngate::net::logFatal;
  const std::string_view what = argc > 2 ? argv[2] : "";
  const FastPathSetting setting = fastPathSetting();
  if (env("FERNGATE_TARGET").empty()) logFatal("env FERNGATE_TARGET required");
  if (env("FERNGATE_PORT").empty()) logFatal("env FERNGATE_PORT required");
  auto client = ferngate::udpproxy::Client::New(env("FERNGATE_PORT"), env("FERNGATE_TARGET"));
  if (!client) logFatal(client.error().text());
  const std::string folder =
      ferngate::net::fastPathFolder(setting.root, (*client)->listenAddress());
  if (what == "detach") {
    if (auto gone = ferngate::net::detachFastPath(folder); !gone) logFatal(gone.error().text());
    std::exit(0);
  }
  if (what != "attach")
    logFatal("usage: ferngate fastpath attach [USER] | ferngate fastpath detach");
  if (setting.interfaces.empty()) logFatal("fast path: env FERNGATE_FASTPATH names no interface");
  auto shown = ferngate::udpproxy::parseClientAddress(env("FERNGATE_CLIENT_ADDRESS"));
  if (!shown) logFatal(shown.error().text());
  refuseUncarriedModes(*shown, setting);
  std::optional<std::pair<uid_t, gid_t>> owner;
  if (argc > 3) {
    const passwd* user = ::getpwnam(argv[3]);
    if (user == nullptr) logFatal(std::string("fast path: no user ") + argv[3]);
    owner.emplace(user->pw_uid, user->pw_gid);
  }
  if (auto attached = ferngate::net::attachFastPath(setting.root, folder, setting.interfaces,
                                                    (*client)->listenAddress(),
                                                    (*client)->targetAddress(), owner);
      !attached) {
    logFatal(attached.error().text());
  }
  // Under a service manager (a unit's ExecStartPre=+, with NotifyAccess=exec)
  // the maps go to the relay through the manager's store, so that its user,
  // whichever it is, needs no access to the pins; what an earlier step
  // stored and no relay took goes first.
  if (std::getenv("NOTIFY_SOCKET") != nullptr) {
    auto maps = ferngate::net::FastPathMaps::open(folder);
    std::vector<int> fds;
    if (maps) fds = maps->descriptors();
    forgetInStore(kFastPathName);
    // FDPOLL=0: a map polls as an error, and the manager would close it.
    const std::string store = std::string("FDSTORE=1\nFDNAME=") + kFastPathName + "\nFDPOLL=0";
    // The barrier: the manager reads its messages when it gets to them, and
    // takes them only from a process of the unit that still runs.
    if (!maps || sd_pid_notify_with_fds(0, 0, store.c_str(), fds.data(), fds.size()) <= 0 ||
        sd_notify_barrier(0, 5'000'000) < 0) {
      (void)ferngate::net::detachFastPath(folder);
      logFatal(maps ? "fast path: the service manager took no descriptors (NotifyAccess=exec?)"
                    : maps.error().text());
    }
  }
  std::exit(0);
}

// The fast path as FERNGATE_FASTPATH asks for it: the maps a privileged
// step handed over (`handed`, from the service manager's store) or pinned
// for this relay, or, where none did and this process may, the program
// attached here afresh (and detached when the relay stops): pins an earlier
// relay left are never taken on trust. Maps attached for another listening
// address or target are not used. One line says which, and why. The pins'
// folder where this process attached it.
std::optional<std::string> carryInKernel(ferngate::udpproxy::Client& relay,
                                         std::vector<ferngate::net::UniqueFd> handed) {
  using ferngate::net::logLine;
  const FastPathSetting setting = fastPathSetting();
  if (setting.interfaces.empty()) return std::nullopt;
  const std::string folder = ferngate::net::fastPathFolder(setting.root, relay.listenAddress());
  bool attachedHere = false;
  auto maps = [&]() -> ferngate::net::Result<ferngate::net::FastPathMaps> {
    if (!handed.empty()) return ferngate::net::FastPathMaps::adopt(std::move(handed));
    if (!ferngate::net::fastPathBuilt() || ::geteuid() != 0) {
      return ferngate::net::FastPathMaps::open(folder);
    }
    auto attached =
        ferngate::net::attachFastPath(setting.root, folder, setting.interfaces,
                                      relay.listenAddress(), relay.targetAddress(), std::nullopt);
    if (!attached) return std::unexpected(std::move(attached.error()));
    attachedHere = true;
    return ferngate::net::FastPathMaps::open(folder);
  }();
  if (maps && !maps->servesFor(relay.listenAddress(), relay.targetAddress())) {
    maps = ferngate::net::fail("fast path: the program of " + folder +
                               " was attached for another listening address or target");
  }
  if (!maps) {
    logLine(maps.error().text() + "; every datagram takes the sockets");
    return attachedHere ? std::optional(folder) : std::nullopt;
  }
  std::string names;
  for (const auto& name : setting.interfaces) names += (names.empty() ? "" : ", ") + name;
  logLine("fast path: established sessions carried in the kernel, from " + names + " (" + folder +
          ")");
  relay.carryInKernel(std::make_shared<const ferngate::net::FastPathMaps>(std::move(*maps)));
  return attachedHere ? std::optional(folder) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using ferngate::net::logFatal;
  using ferngate::net::logLine;

  if (argc > 1 && std::string_view(argv[1]) == "fastpath") fastPathCommand(argc, argv);
  openStandardDescriptors();
  const sigset_t stopSignals = blockStopSignals();
  nameUnknownVariables();
  const std::string_view target = env("FERNGATE_TARGET");
  if (target.empty()) logFatal("env FERNGATE_TARGET required");
  const std::string_view port = env("FERNGATE_PORT");
  if (port.empty()) logFatal("env FERNGATE_PORT required");

  auto client = ferngate::udpproxy::Client::New(port, target);
  if (!client) logFatal(client.error().text());
  // Optional: without it the relay opens no socket but its own UDP ones.
  std::optional<ferngate::net::UdpAddr> metricsAddr;
  if (const std::string_view metrics = env("FERNGATE_METRICS"); !metrics.empty()) {
    auto addr = ferngate::net::resolveTcpAddr(metrics);
    if (!addr) logFatal(addr.error().text());
    // Port 0 would be any free port, which no scraper could know.
    if (addr->port() == 0)
      logFatal(ferngate::net::addrError(metrics, "invalid port").error().text());
    // Served on every address, the counters reach whoever reaches the host.
    if (addr->isUnspecified()) {
      logLine("listen tcp " + std::string(metrics) +
              ": the counters are served on every address of this host; bind FERNGATE_METRICS "
              "to loopback or a management address");
    }
    metricsAddr = *addr;
  }
  auto shown = ferngate::udpproxy::parseClientAddress(env("FERNGATE_CLIENT_ADDRESS"));
  if (!shown) logFatal(shown.error().text());
  (*client)->showClients(*shown);
  refuseUncarriedModes(*shown, fastPathSetting());
  HandedOver handed = handedOver();
  const std::optional<std::string> attachedHere =
      carryInKernel(**client, std::move(handed.fastPath));
  // A drain waits for the clients to have moved to other relays: 10 s with
  // nothing relayed says they have; 300 s, the sweep's idle limit, bounds
  // it for clients that never stop.
  const auto drainIdle = secondsFrom("FERNGATE_DRAIN_IDLE", std::chrono::seconds(10));
  const auto drainDeadline = secondsFrom("FERNGATE_DRAIN_DEADLINE", std::chrono::seconds(300));

  raiseDescriptorLimit();
  // While this is the only thread, the table grows at no cost; best effort,
  // since without it the table still grows as sessions come.
  (void)ferngate::net::reserveDescriptors(STDIN_FILENO, ferngate::udpproxy::descriptorsWhenFull());
  logLine("ferngate initialized");
  std::unique_ptr<ferngate::net::HttpEndpoint> endpoint;
  if (metricsAddr) {
    auto started = ferngate::net::HttpEndpoint::start(
        *metricsAddr, [&relay = **client] { return relay.Metrics(); },
        [&relay = **client] {
          auto now = relay.Healthy(ferngate::net::monotonicNow());
          return ferngate::net::HttpEndpoint::Health{now.serving, std::move(now.text)};
        });
    if (!started) logFatal(started.error().text());
    endpoint = std::move(*started);
  }
  ferngate::udpproxy::Client& relay = **client;
  relay.keepPortsIn(portsFile(port));
  std::atomic<int> stoppedBy{0};  // a stop signal, or 0 where a drain ended the relay
  auto signals = ferngate::net::startThread("fg-signals", ferngate::net::kThreadStack, [&] {
    // While draining, woken every 100 ms to see whether the drain is over.
    const timespec poll{0, 100'000'000};
    bool draining = false;
    for (;;) {
      const int sig = sigtimedwait(&stopSignals, nullptr, draining ? &poll : nullptr);
      if (sig == SIGUSR1) {
        relay.Drain(drainIdle, drainDeadline);
        draining = true;
      } else if (sig == SIGHUP) {
        // Sent by habit, by a log rotation or as a reload: the settings are
        // the environment's, read once at start, and the log is standard
        // error, so there is nothing to reload or reopen. Ending here would
        // leave a service manager a clean exit, and the clients nobody.
        logLine(
            "SIGHUP: nothing to reload: the settings are read at start only; a restart applies "
            "them, and under systemd keeps every session");
      } else if (sig > 0) {
        stoppedBy.store(sig);
        break;
      }
      if (draining && relay.Drained(ferngate::net::monotonicNow())) break;
    }
    relay.Shutdown();
  });
  if (!signals) logFatal(signals.error().text());
  relay.adoptListeners(std::move(handed.listeners));
  const std::vector<ino_t> stored = std::move(handed.storedListeners);
  // Under a service manager, its store keeps the sessions across a restart
  // too; without one (no NOTIFY_SOCKET), nothing outlives the process.
  if (std::getenv("NOTIFY_SOCKET") != nullptr) {
    relay.keepSessions({.keep = keepInStore, .forget = forgetInStore}, std::move(handed.sessions));
  }
  if (auto served =
          relay.ListenAndServe([&relay, &stored] { notifyReady(relay.listeningFds(), stored); });
      !served) {
    logFatal(served.error().text());
  }
  if (attachedHere) (void)ferngate::net::detachFastPath(*attachedHere);
  if (stoppedBy.load() == 0) {
    // Drained: done, as asked.
    (void)ferngate::net::flushLog();
    std::_Exit(0);
  }
  // What the stop itself said (the ports left for the next relay) is
  // written before the signal ends the process; a log nobody reads holds
  // the stop up a second at most.
  (void)ferngate::net::flushLog(std::chrono::seconds(1));
  endBy(stoppedBy.load());
}
