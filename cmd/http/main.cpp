// ferngate: relays UDP datagrams between the clients on one local address and
// one upstream target. Configured by FERNGATE_TARGET and FERNGATE_PORT, and
// by FERNGATE_METRICS where the operator wants its counts served over HTTP.
// Any other FERNGATE_ variable is named at start as unknown: a typo such as
// FERNGATE_METRIC would otherwise leave a setting silently unset.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/fd.hpp"
#include "net/http_endpoint.hpp"
#include "net/log.hpp"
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

// The relay handles no signals, so the defaults end it. A parent that
// ignored or blocked SIGTERM, SIGINT or SIGHUP passes that on through exec;
// put the defaults back, or the relay could not be stopped by them.
void defaultStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signal(sig, SIG_DFL);
    sigaddset(&stop, sig);
  }
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
}

constexpr std::string_view kKnown[] = {"FERNGATE_TARGET", "FERNGATE_PORT", "FERNGATE_METRICS"};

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
  ferngate::net::logLine(
      "env " + unknown +
      (count == 1 ? ": unknown variable, not read" : ": unknown variables, not read") +
      "; the relay reads FERNGATE_TARGET, FERNGATE_PORT and FERNGATE_METRICS");
}

// The first process of a PID namespace (a container started without an
// init) gets no default action for a signal it does not handle: SIGTERM
// would be ignored, and `docker stop` would wait and then kill. There the
// three stop signals end the relay through a handler, with the status a
// shell gives a process they end.
void endOnStopSignalsAsInit() {
  if (getpid() != 1) return;
  struct sigaction end {};
  end.sa_handler = [](int sig) { std::_Exit(128 + sig); };
  sigemptyset(&end.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &end, nullptr);
}

// Tells a service manager that started the relay with Type=notify that it
// serves; nothing without one (no NOTIFY_SOCKET).
void notifyReady() {
  (void)sd_notify(0, "READY=1");
}

}  // namespace

int main() {
  using ferngate::net::logFatal;
  using ferngate::net::logLine;

  openStandardDescriptors();
  defaultStopSignals();
  endOnStopSignalsAsInit();
  nameUnknownVariables();
  const std::string_view target = env("FERNGATE_TARGET");
  if (target.empty()) logFatal("env FERNGATE_TARGET required");
  const std::string_view port = env("FERNGATE_PORT");
  if (port.empty()) logFatal("env FERNGATE_PORT required");

  auto client = ferngate::udpproxy::Client::New(port, target);
  if (!client) logFatal(client.error().text);
  // Optional: without it the relay opens no socket but its own UDP ones.
  std::optional<ferngate::net::UdpAddr> metricsAddr;
  if (const std::string_view metrics = env("FERNGATE_METRICS"); !metrics.empty()) {
    auto addr = ferngate::net::resolveTcpAddr(metrics);
    if (!addr) logFatal(addr.error().text);
    // Port 0 would be any free port, which no scraper could know.
    if (addr->port() == 0) logFatal(ferngate::net::addrError(metrics, "invalid port").error().text);
    metricsAddr = *addr;
  }

  raiseDescriptorLimit();
  // While this is the only thread, the table grows at no cost; best effort,
  // since without it the table still grows as sessions come.
  (void)ferngate::net::reserveDescriptors(STDIN_FILENO, ferngate::udpproxy::descriptorsWhenFull());
  logLine("ferngate initialized");
  std::unique_ptr<ferngate::net::HttpEndpoint> endpoint;
  if (metricsAddr) {
    auto started = ferngate::net::HttpEndpoint::start(
        *metricsAddr, [&relay = **client] { return relay.Metrics(); });
    if (!started) logFatal(started.error().text);
    endpoint = std::move(*started);
  }
  logFatal((*client)->ListenAndServe(notifyReady).text);
}
