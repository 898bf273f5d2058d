// ferngate-load: drives a UDP echo service (directly, or through a relay) and
// reports what a client sees. Loopback only; every run is bounded.
//
//   ferngate-load flows TARGET [--flows F] [--window W] [--size S]
//                 [--seconds D] [--warmup U] [--timeout-ms T] [--threads N]
//       F flows (distinct source ports), each keeping W datagrams of S bytes
//       in flight, closed loop: datagrams echoed per second, loss, and round
//       trip p50/p99/p99.9, measured for D seconds after U of warm-up, and
//       how many flows lost any datagram (flows_lossy), and the longest
//       round trip (max_us). With --per-flow 1, also a line for each flow:
//       "flow=I port=P p50_us=... lost=N".
//   ferngate-load setup TARGET [--sessions N] [--concurrency C]
//       N fresh client sockets, one datagram each, C at a time: sessions/s.
//   ferngate-load idle TARGET [--sessions N] [--concurrency C] [--hold H]
//       N client sessions set up and then left idle for H seconds; prints
//       "ready N" once all are answered, for measuring memory per session.
//   ferngate-load flood TARGET [--size S] [--seconds D]
//       one socket sending as fast as it can for D seconds, never waiting.
//   --bind HOST:PORT   bind client sockets from this address and port
//                      upward (keeps them out of the ephemeral port range)
// A bad command line is exit status 2; a run where nothing came back, 3.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/addr.hpp"
#include "net/clock.hpp"
#include "net/fd.hpp"

namespace {

using ferngate::net::UdpAddr;
using ferngate::net::UniqueFd;
// The relay's own clock, so both sides of a measurement read the same one.
constexpr auto nowNs = ferngate::net::monotonicNow;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "ferngate-load: %s\n", why.c_str());
  std::exit(1);
}

constexpr const char* kUsage =
    "usage: ferngate-load flows|setup|idle|flood TARGET [options]\n"
    "  flows: F flows, each keeping W datagrams of S bytes in flight (closed loop)\n"
    "         --flows F (1) --window W (1) --size S (64, 16 to 65000) --seconds D (5)\n"
    "         --warmup U (1) --timeout-ms T (200) --threads N (min(F, 4))\n"
    "  setup: N new client sockets, one datagram each, C at a time: sessions/s\n"
    "         --sessions N (1000) --concurrency C (256)\n"
    "  idle:  as setup, then hold the sessions idle for H seconds (--hold H, 10)\n"
    "  flood: one socket sending S-byte datagrams as fast as it can for D seconds\n"
    "  --bind HOST:PORT  bind client sockets from this address and port upward\n";

// A bad command line: the reason and the usage, exit status 2.
[[noreturn]] void usageError(const std::string& why) {
  std::fprintf(stderr, "ferngate-load: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

struct Options {
  std::string mode;
  UdpAddr target;
  int flows = 1, window = 1, size = 64, threads = 0, sessions = 1000, concurrency = 256;
  double seconds = 5, warmup = 1, hold = 10;
  int timeoutMs = 200;
  int perFlow = 0;
  UdpAddr bind;
  bool hasBind = false;
};

// The whole of `text` as a number from `low` to `high`, or a usage error.
template <class T>
T number(const std::string& option, const std::string& text, T low, T high) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) {
    usageError(option + ": not a number: " + text);
  }
  if (value < low || value > high) {
    auto show = [](T v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
      return std::string(buf);
    };
    usageError(option + ": " + text + " is not from " + show(low) + " to " + show(high));
  }
  return value;
}

Options parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
  }
  if (argc < 3) usageError("a mode and a target are required");
  Options o;
  o.mode = argv[1];
  if (o.mode != "flows" && o.mode != "setup" && o.mode != "idle" && o.mode != "flood") {
    usageError("unknown mode " + o.mode);
  }
  auto t = ferngate::net::parseUdpAddr(argv[2]);
  if (!t) usageError(t.error().text());
  o.target = *t;
  const std::map<std::string, int*> ints = {{"--flows", &o.flows},
                                            {"--window", &o.window},
                                            {"--size", &o.size},
                                            {"--timeout-ms", &o.timeoutMs},
                                            {"--threads", &o.threads},
                                            {"--sessions", &o.sessions},
                                            {"--concurrency", &o.concurrency},
                                            {"--per-flow", &o.perFlow}};
  const std::map<std::string, std::pair<int, int>> intRange = {
      {"--flows", {1, 60000}},       {"--window", {1, 4096}}, {"--size", {16, 65000}},
      {"--timeout-ms", {1, 60000}},  {"--threads", {1, 256}}, {"--sessions", {1, 1000000}},
      {"--concurrency", {1, 60000}}, {"--per-flow", {0, 1}}};
  const std::map<std::string, double*> reals = {
      {"--seconds", &o.seconds}, {"--warmup", &o.warmup}, {"--hold", &o.hold}};
  for (int i = 3; i < argc; i += 2) {
    const std::string k = argv[i];
    if (i + 1 >= argc) usageError(k + ": a value is required");
    const std::string v = argv[i + 1];
    if (auto it = ints.find(k); it != ints.end()) {
      const auto [low, high] = intRange.at(k);
      *it->second = number<int>(k, v, low, high);
    } else if (auto r = reals.find(k); r != reals.end()) {
      *r->second = number<double>(k, v, k == "--seconds" ? 0.001 : 0.0, 86400.0);
    } else if (k == "--bind") {
      auto b = ferngate::net::parseUdpAddr(v);
      if (!b) usageError(b.error().text());
      o.bind = *b;
      o.hasBind = true;
    } else {
      usageError("unknown option " + k);
    }
  }
  if (o.size < static_cast<int>(sizeof(uint32_t) * 2 + sizeof(int64_t))) {
    usageError("--size must hold the 16-byte header");
  }
  return o;
}

// A client socket connected to the target, bound from --bind upward if given.
UniqueFd clientSocket(const Options& o, int index) {
  UniqueFd fd(
      ::socket(o.target.sockaddrPtr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) die(std::string("socket: ") + std::strerror(errno));
  if (o.hasBind) {
    const int port = o.bind.port() + index;
    if (port > 65535) die("--bind port range exhausted");
    const UdpAddr local = o.bind.withPort(static_cast<uint16_t>(port));
    if (::bind(fd.get(), local.sockaddrPtr(), local.sockaddrLen()) != 0) {
      die("bind client " + std::to_string(port) + ": " + std::strerror(errno));
    }
  }
  if (::connect(fd.get(), o.target.sockaddrPtr(), o.target.sockaddrLen()) != 0) {
    die(std::string("connect: ") + std::strerror(errno));
  }
  return fd;
}

// Round trips in microseconds: exact to 100 ms, one bucket above.
struct Histogram {
  std::vector<uint64_t> counts = std::vector<uint64_t>(100001);
  int64_t maxNs = 0;  // the longest, exact
  void add(int64_t ns) {
    ++counts[std::min<int64_t>(ns / 1000, 100000)];
    maxNs = std::max(maxNs, ns);
  }
  void merge(const Histogram& o) {
    for (size_t i = 0; i < counts.size(); ++i) counts[i] += o.counts[i];
    maxNs = std::max(maxNs, o.maxNs);
  }
  uint64_t total() const {
    uint64_t t = 0;
    for (auto c : counts) t += c;
    return t;
  }
  double quantile(double q) const {
    const uint64_t want = static_cast<uint64_t>(q * static_cast<double>(total()));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      seen += counts[i];
      if (seen > want) return static_cast<double>(i);
    }
    return static_cast<double>(counts.size() - 1);
  }
};

struct Header {
  uint32_t flow;
  uint32_t seq;
  int64_t sentNs;
};

struct Flow {
  UniqueFd fd;
  uint32_t id = 0;
  uint32_t nextSeq = 0;
  std::vector<Header> slots;       // in flight, one per window slot
  uint64_t lost = 0;               // while measuring
  std::unique_ptr<Histogram> rtt;  // its own round trips, with --per-flow
};

struct Totals {
  uint64_t echoed = 0, lost = 0;
  uint64_t sendErrors = 0;  // our own sends that failed: never the relay's loss
  Histogram rtt;
};

// Sends the next datagram of a slot. One that this tool fails to send is
// counted apart and its slot left unsent (sentNs 0), so the next scan sends
// it again and it is never taken for a datagram the relay lost.
void sendSlot(Flow& f, size_t slot, std::vector<char>& buf, int64_t now, Totals& out) {
  Header h{f.id, f.nextSeq++ * static_cast<uint32_t>(f.slots.size()) + static_cast<uint32_t>(slot),
           now};
  f.slots[slot] = h;
  std::memcpy(buf.data(), &h, sizeof h);
  if (::send(f.fd.get(), buf.data(), buf.size(), 0) < 0) {
    f.slots[slot].sentNs = 0;
    ++out.sendErrors;
  }
}

void runFlows(const Options& o, std::vector<Flow*> flows, int64_t measureFrom, int64_t measureTo,
              Totals& out) {
  UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  std::vector<char> buf(static_cast<size_t>(o.size), 'x');
  std::vector<char> in(65536);
  int64_t now = nowNs();
  for (size_t i = 0; i < flows.size(); ++i) {
    epoll_event ev{EPOLLIN, {.u64 = i}};
    epoll_ctl(ep.get(), EPOLL_CTL_ADD, flows[i]->fd.get(), &ev);
    for (size_t s = 0; s < flows[i]->slots.size(); ++s) sendSlot(*flows[i], s, buf, now, out);
  }
  const int64_t timeoutNs = int64_t{o.timeoutMs} * 1000000;
  int64_t nextScan = now + 10000000;
  std::vector<epoll_event> events(256);
  while ((now = nowNs()) < measureTo) {
    const int n = epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), 5);
    now = nowNs();
    for (int e = 0; e < n; ++e) {
      Flow& f = *flows[events[e].data.u64];
      // A bounded batch: where each echo comes back before the next read
      // (a path inside the kernel), the socket never runs dry.
      for (int batch = 0; batch < 256 && now < measureTo; ++batch) {
        const ssize_t r = ::recv(f.fd.get(), in.data(), in.size(), 0);
        if (r < 0) break;
        if (static_cast<size_t>(r) < sizeof(Header)) continue;
        Header h;
        std::memcpy(&h, in.data(), sizeof h);
        const size_t slot = h.seq % f.slots.size();
        if (h.flow != f.id || f.slots[slot].seq != h.seq || f.slots[slot].sentNs == 0) continue;
        now = nowNs();
        if (now >= measureFrom && f.slots[slot].sentNs >= measureFrom) {
          ++out.echoed;
          out.rtt.add(now - h.sentNs);
          if (f.rtt) f.rtt->add(now - h.sentNs);
        }
        sendSlot(f, slot, buf, now, out);
      }
    }
    if (now >= nextScan) {
      nextScan = now + 10000000;
      for (Flow* f : flows) {
        for (size_t s = 0; s < f->slots.size(); ++s) {
          if (now - f->slots[s].sentNs > timeoutNs) {
            if (f->slots[s].sentNs >= measureFrom) {
              ++out.lost;
              ++f->lost;
            }
            sendSlot(*f, s, buf, now, out);
          }
        }
      }
    }
  }
}

int flowsMode(const Options& o) {
  std::vector<Flow> flows(static_cast<size_t>(o.flows));
  for (int i = 0; i < o.flows; ++i) {
    flows[i].fd = clientSocket(o, i);
    flows[i].id = static_cast<uint32_t>(i);
    flows[i].slots.assign(static_cast<size_t>(o.window), Header{});
    if (o.perFlow) flows[i].rtt = std::make_unique<Histogram>();
  }
  const int threads = o.threads > 0 ? o.threads : std::min(o.flows, 4);
  const int64_t start = nowNs();
  const int64_t from = start + static_cast<int64_t>(o.warmup * 1e9);
  const int64_t to = from + static_cast<int64_t>(o.seconds * 1e9);
  std::vector<Totals> totals(static_cast<size_t>(threads));
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      std::vector<Flow*> mine;
      for (int i = t; i < o.flows; i += threads) mine.push_back(&flows[i]);
      workers.emplace_back([&, t, mine] { runFlows(o, mine, from, to, totals[t]); });
    }
  }
  Totals all;
  for (auto& t : totals) {
    all.echoed += t.echoed;
    all.lost += t.lost;
    all.sendErrors += t.sendErrors;
    all.rtt.merge(t.rtt);
  }
  const auto lossy =
      std::count_if(flows.begin(), flows.end(), [](const Flow& f) { return f.lost > 0; });
  const double rate = static_cast<double>(all.echoed) / o.seconds;
  const double loss = all.echoed + all.lost ? static_cast<double>(all.lost) /
                                                  static_cast<double>(all.echoed + all.lost)
                                            : 0;
  if (all.echoed == 0) {
    // Nothing came back: there are no round trips to take percentiles of.
    std::printf(
        "rate=0 loss=%.6f p50_us=- p99_us=- p999_us=- echoed=0 lost=%llu send_errors=%llu\n", loss,
        static_cast<unsigned long long>(all.lost), static_cast<unsigned long long>(all.sendErrors));
    std::fprintf(stderr, "ferngate-load: nothing was echoed\n");
    return 3;
  }
  std::printf(
      "rate=%.0f loss=%.6f p50_us=%.0f p99_us=%.0f p999_us=%.0f echoed=%llu lost=%llu "
      "send_errors=%llu flows_lossy=%lld max_us=%.0f\n",
      rate, loss, all.rtt.quantile(0.5), all.rtt.quantile(0.99), all.rtt.quantile(0.999),
      static_cast<unsigned long long>(all.echoed), static_cast<unsigned long long>(all.lost),
      static_cast<unsigned long long>(all.sendErrors), static_cast<long long>(lossy),
      static_cast<double>(all.rtt.maxNs) / 1000);
  for (const Flow& f : flows) {
    if (!f.rtt) continue;
    sockaddr_in6 sa{};
    socklen_t len = sizeof sa;
    ::getsockname(f.fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string p50 =
        f.rtt->total() ? std::to_string(static_cast<long long>(f.rtt->quantile(0.5))) : "-";
    std::printf("flow=%u port=%u p50_us=%s lost=%llu\n", f.id, ntohs(sa.sin6_port), p50.c_str(),
                static_cast<unsigned long long>(f.lost));
  }
  return 0;
}

// Sets up `o.sessions` client sessions, `o.concurrency` at a time; keeps the
// sockets when `keep` is set. Returns how many were answered.
int setUp(const Options& o, bool keep, std::vector<UniqueFd>& kept, double& seconds) {
  UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  std::map<int, std::pair<UniqueFd, int64_t>> pending;
  int started = 0, answered = 0, failed = 0;
  char buf[64] = "hello";
  const int64_t t0 = nowNs();
  std::vector<epoll_event> events(256);
  while (answered + failed < o.sessions) {
    while (started < o.sessions && static_cast<int>(pending.size()) < o.concurrency) {
      UniqueFd fd = clientSocket(o, started++);
      epoll_event ev{EPOLLIN, {.fd = fd.get()}};
      epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd.get(), &ev);
      (void)::send(fd.get(), buf, sizeof buf, 0);
      const int key = fd.get();
      pending.emplace(key, std::make_pair(std::move(fd), nowNs()));
    }
    const int n = epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), 10);
    for (int e = 0; e < n; ++e) {
      auto it = pending.find(events[e].data.fd);
      if (it == pending.end()) continue;
      char in[64];
      if (::recv(it->first, in, sizeof in, 0) < 0) continue;
      ++answered;
      epoll_ctl(ep.get(), EPOLL_CTL_DEL, it->first, nullptr);
      if (keep) kept.push_back(std::move(it->second.first));
      pending.erase(it);
    }
    const int64_t now = nowNs();
    for (auto it = pending.begin(); it != pending.end();) {
      if (now - it->second.second > 2'000'000'000) {
        ++failed;
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  seconds = static_cast<double>(nowNs() - t0) / 1e9;
  return answered;
}

int setupMode(const Options& o) {
  std::vector<UniqueFd> none;
  double seconds = 0;
  const int answered = setUp(o, false, none, seconds);
  std::printf("sessions_per_s=%.0f answered=%d unanswered=%d seconds=%.3f\n", answered / seconds,
              answered, o.sessions - answered, seconds);
  return answered == o.sessions ? 0 : 3;
}

int idleMode(const Options& o) {
  std::vector<UniqueFd> kept;
  double seconds = 0;
  const int answered = setUp(o, true, kept, seconds);
  std::printf("ready %d unanswered=%d\n", answered, o.sessions - answered);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.hold));
  return answered == o.sessions ? 0 : 3;
}

}  // namespace

// One socket sending S-byte datagrams as fast as it can for D seconds,
// never waiting: what one flooding client does.
int floodMode(const Options& o) {
  UniqueFd fd = clientSocket(o, 0);
  std::vector<char> buf(static_cast<size_t>(o.size), 'f');
  uint64_t sent = 0;
  const int64_t to = nowNs() + static_cast<int64_t>(o.seconds * 1e9);
  while (nowNs() < to) {
    for (int i = 0; i < 64; ++i)
      sent += ::send(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT) >= 0;
  }
  std::printf("sent=%llu rate=%.0f\n", static_cast<unsigned long long>(sent),
              static_cast<double>(sent) / o.seconds);
  return 0;
}

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (o.mode == "flows") return flowsMode(o);
  if (o.mode == "setup") return setupMode(o);
  if (o.mode == "flood") return floodMode(o);
  return idleMode(o);
}
