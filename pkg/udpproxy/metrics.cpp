#include "udpproxy/metrics.hpp"

#include <charconv>
#include <initializer_list>
#include <utility>
#include <vector>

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
  // A value that need not be whole (seconds, say), in the shortest form
  // that reads back the same.
  void real(double value) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out += current;
    out += ' ';
    out.append(buf, end);
    out += '\n';
  }
  std::string text() && { return std::move(out); }

 private:
  std::string out;
  const char* current = "";
};

// The sum of one counter over every block of a kind (each shard's, or each
// reader's).
template <class Block, class Get>
uint64_t total(const std::vector<Block>& blocks, Get get) {
  uint64_t sum = 0;
  for (const auto& b : blocks) sum += get(b).get();
  return sum;
}

}  // namespace

std::string metricsText(const Telemetry& t, const Gauges& now) {
  // One counter summed over the shards' receive tasks, or over the readers.
  const auto up = [&](const Counter UpStats::*c) {
    return total(t.shards, [&](const ShardStats& s) -> const Counter& { return s.up.*c; });
  };
  const auto down = [&](const Counter DownStats::*c) {
    return total(t.shards, [&](const ShardStats& s) -> const Counter& { return s.down.*c; });
  };
  const auto upDir = [&](const Counter Direction::*c) {
    return total(t.shards, [&](const ShardStats& s) -> const Counter& { return s.up.up.*c; });
  };
  const auto downDir = [&](const Counter Direction::*c) {
    return total(t.shards, [&](const ShardStats& s) -> const Counter& { return s.down.down.*c; });
  };
  Writer w;
  w.family("ferngate_sessions_active", "gauge", "Sessions in the table.");
  w.sample(now.active);
  w.family("ferngate_sessions_retired", "gauge",
           "Sessions out of the table that keep their port a while, dropping late answers.");
  w.sample(now.retired);
  w.family("ferngate_sessions_room", "gauge",
           "Sessions the relay can hold, retired ones included, by its descriptors and ports.");
  w.sample(now.room);
  w.family("ferngate_sessions_room_left", "gauge",
           "Sessions the relay can still make before idle ones must give way.");
  w.sample(now.roomLeft);
  w.family("ferngate_sessions_created_total", "counter", "Sessions made for new clients.");
  w.sample(up(&UpStats::created));
  w.family("ferngate_sessions_swept_total", "counter",
           "Sessions removed by the sweep after more than 300 s idle.");
  w.sample(up(&UpStats::swept));
  w.family("ferngate_sessions_reclaimed_total", "counter",
           "Idle sessions removed early to make room for new clients.");
  w.sample(up(&UpStats::reclaimed));
  w.family("ferngate_session_failures_total", "counter",
           "Sessions that could not be made, by cause.");
  for (size_t c = 0; c < kCauses; ++c) {
    w.sample(
        total(t.shards, [&](const ShardStats& s) -> const Counter& { return s.up.failures[c]; }),
        "cause", causeName(static_cast<Cause>(c)));
  }
  w.family("ferngate_sessions_taken_back_total", "counter",
           "Sessions that the relay before this one kept, taken back at start.");
  w.sample(now.takenBack);
  w.family("ferngate_sessions_let_go_total", "counter",
           "Sessions that the relay before this one kept, let go at start, by cause.");
  for (size_t c = 0; c < kLetGoCauses; ++c) {
    w.sample(now.letGone[c], "cause", letGoName(static_cast<LetGo>(c)));
  }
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
    // The kernel's fast path carries only what needs neither a cut nor a read.
    const bool datagrams = m.counter == &Direction::datagrams;
    const bool bytes = m.counter == &Direction::bytes;
    w.family(m.name, "counter", m.help);
    w.sample(upDir(m.counter) + (datagrams ? now.carried.upDatagrams : 0) +
                 (bytes ? now.carried.upBytes : 0),
             "direction", "client_to_target");
    w.sample(downDir(m.counter) + (datagrams ? now.carried.downDatagrams : 0) +
                 (bytes ? now.carried.downBytes : 0),
             "direction", "target_to_client");
  }
  if (now.carrying) {
    w.family("ferngate_kernel_datagrams_total", "counter",
             "Of ferngate_datagrams_total, those the kernel's fast path carried.");
    w.sample(now.carried.upDatagrams, "direction", "client_to_target");
    w.sample(now.carried.downDatagrams, "direction", "target_to_client");
    w.family("ferngate_kernel_passed_total", "counter",
             "Client datagrams of carried sessions that the kernel's fast path left to the "
             "sockets, by reason.");
    w.sample(now.carried.passedHeld, "reason", "held");
    w.sample(now.carried.passedLong, "reason", "long");
    w.sample(now.carried.passedUnusual, "reason", "unusual");
    w.sample(now.carried.passedLapsed, "reason", "lapsed");
    w.sample(now.carried.passedMalformed, "reason", "malformed");
    w.family("ferngate_kernel_answers_passed_total", "counter",
             "Target answers of carried sessions that the kernel's fast path left to the "
             "sessions' sockets.");
    w.sample(now.carried.passedAnswers);
    w.family("ferngate_kernel_maps_full_total", "counter",
             "Sessions the kernel's fast path had no room for: they take the sockets.");
    w.sample(up(&UpStats::kernelFull));
  }
  w.family("ferngate_proxy_header_bytes_total", "counter",
           "PROXY protocol header bytes sent to the target before the payloads, apart from "
           "ferngate_bytes_total.");
  w.sample(up(&UpStats::headerBytes));
  w.family("ferngate_datagrams_dropped_total", "counter", "Datagrams not relayed, by reason.");
  w.sample(up(&UpStats::loops), "reason", "loop");
  w.sample(up(&UpStats::noSession), "reason", "no_session");
  w.sample(upDir(&Direction::sendFailed), "reason", "send_to_target");
  w.sample(downDir(&Direction::sendFailed), "reason", "send_to_client");
  w.sample(now.listenDrops, "reason", "listen_queue_full");
  w.sample(down(&DownStats::upstreamOverflow), "reason", "upstream_queue_full");
  w.sample(down(&DownStats::late), "reason", "late_answer");
  w.sample(up(&UpStats::notAHost), "reason", "not_a_host");
  w.family("ferngate_target_refusals_total", "counter",
           "Datagrams the target's host refused: nothing listens on the target's port.");
  w.sample(up(&UpStats::refused) + down(&DownStats::refused));
  w.family("ferngate_build_info", "gauge", "The relay's version, as a label; always 1.");
  w.sample(1, "version", FERNGATE_VERSION);

  // What every exporter reports of its process.
  const net::ProcessStats& p = now.process;
  w.family("process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
  w.real(p.cpuSeconds);
  w.family("process_open_fds", "gauge", "Open file descriptors.");
  w.sample(p.openFds);
  w.family("process_max_fds", "gauge", "The most file descriptors the process may open.");
  w.sample(p.maxFds);
  w.family("process_virtual_memory_bytes", "gauge", "Virtual memory size, in bytes.");
  w.sample(p.virtualBytes);
  w.family("process_resident_memory_bytes", "gauge", "Resident memory size, in bytes.");
  w.sample(p.residentBytes);
  w.family("process_start_time_seconds", "gauge",
           "When the process started, in seconds since the Unix epoch.");
  w.real(now.startTime);
  return std::move(w).text();
}

}  // namespace ferngate::udpproxy
