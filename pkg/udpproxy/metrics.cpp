#include "udpproxy/metrics.hpp"

#include <initializer_list>
#include <utility>

namespace ferngate::udpproxy {

namespace {

class Writer {
 public:
  void family(const char* name, const char* type, const char* help) {
    current = name;
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
  }
  void sample(uint64_t value, const char* label = nullptr, const char* labelValue = nullptr) {
    out += current;
    if (label != nullptr) {
      out += '{';
      out += label;
      out += "=\"";
      out += labelValue;
      out += "\"}";
    }
    out += ' ';
    out += std::to_string(value);
    out += '\n';
  }
  std::string text() && { return std::move(out); }

 private:
  std::string out;
  const char* current = "";
};

// The sum of one counter over every reader.
template <class Get>
uint64_t overReaders(const Telemetry& t, Get get) {
  uint64_t sum = 0;
  for (const auto& r : t.readers) sum += get(r).get();
  return sum;
}

}  // namespace

std::string metricsText(const Telemetry& t, size_t active) {
  const LoopStats& loop = t.loop;
  Writer w;
  w.family("ferngate_sessions_active", "gauge", "Sessions in the table.");
  w.sample(active);
  w.family("ferngate_sessions_created_total", "counter", "Sessions made for new clients.");
  w.sample(loop.created.get());
  w.family("ferngate_sessions_swept_total", "counter",
           "Sessions removed by the sweep after more than 300 s idle.");
  w.sample(t.swept.get());
  w.family("ferngate_sessions_reclaimed_total", "counter",
           "Idle sessions removed early to make room for new clients.");
  w.sample(loop.reclaimed.get());
  w.family("ferngate_session_failures_total", "counter",
           "Sessions that could not be made, by cause.");
  for (size_t c = 0; c < kCauses; ++c) {
    w.sample(loop.failures[c].get(), "cause", causeName(static_cast<Cause>(c)));
  }
  const auto down = [](const ReaderStats& r) -> const Direction& { return r.down; };
  const struct {
    const char* name;
    const char* help;
    const Counter Direction::*counter;
  } traffic[] = {
      {"ferngate_datagrams_total", "Datagrams relayed.", &Direction::datagrams},
      {"ferngate_bytes_total", "Payload bytes relayed.", &Direction::bytes},
      {"ferngate_datagrams_cut_total", "Datagrams longer than 2048 bytes, relayed cut to 2048.",
       &Direction::cut},
      {"ferngate_read_errors_total",
       "Failed reads, by direction of the traffic the socket carries.", &Direction::readErrors},
  };
  for (const auto& m : traffic) {
    w.family(m.name, "counter", m.help);
    w.sample((loop.up.*m.counter).get(), "direction", "client_to_target");
    w.sample(
        overReaders(t, [&](const ReaderStats& r) -> const Counter& { return down(r).*m.counter; }),
        "direction", "target_to_client");
  }
  w.family("ferngate_datagrams_dropped_total", "counter", "Datagrams not relayed, by reason.");
  w.sample(loop.loops.get(), "reason", "loop");
  w.sample(loop.noSession.get(), "reason", "no_session");
  w.sample(loop.up.sendFailed.get(), "reason", "send_to_target");
  w.sample(overReaders(t, [](const ReaderStats& r) -> const Counter& { return r.down.sendFailed; }),
           "reason", "send_to_client");
  w.sample(loop.listenOverflow.get(), "reason", "listen_queue_full");
  w.sample(
      overReaders(t, [](const ReaderStats& r) -> const Counter& { return r.upstreamOverflow; }),
      "reason", "upstream_queue_full");
  return std::move(w).text();
}

}  // namespace ferngate::udpproxy
