// Lines about events that repeat, folded: the first of a kind is written at
// once, and after that at most one line a second for each kind, carrying the
// count of the events it stands for. A failure's line is "TEXT (and N more in
// S s)", where TEXT is the latest failure's own text, N the failures before
// it that no line has shown yet, and S the seconds those span; a failure is
// of the kind of its operation and error code, and its text is put together
// only when its line is. Idle sessions that gave way to new clients are one
// kind of their own: "sessions: 1,204 idle sessions gave way to new clients
// in 1 s (idle 41 s and longer)", the idle time that of the most recently
// used one. A count is never lost: once the kind's second has passed, due()
// hands back the line that is pending.
// Used by one thread only: each thread that can fail keeps its own, so a
// storm of failures on many threads shares no lock. Where the threads share
// a SharedFold, a kind that every thread meets still gives one line a second
// for them all.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.hpp"
#include "net/sync.hpp"

namespace ferngate::net {

// What a kind of event has come to since its last line: the count, and what
// the line will say of it.
struct FoldTally {
  enum class What { Failure, GaveWay };
  What what = What::Failure;
  std::string op;
  int code = 0;
  uint64_t pending = 0;      // events not yet in a line
  uint64_t amount = 0;       // what they count (sessions that gave way)
  int64_t firstPending = 0;  // when the first and the latest of those came
  int64_t lastPending = 0;
  int64_t leastIdle = 0;  // of the sessions that gave way
  Error latest;           // the latest failure

  bool isKind(What w, std::string_view o, int c) const { return what == w && code == c && op == o; }
  // Takes in `other`'s events, of the same kind, as if they had come here.
  void absorb(FoldTally&& other);
};

// Where the folded logs of many threads meet, so that the relay writes the
// first line of a kind at once and after that at most one a second, whatever
// the number of threads that meet it. A thread hands over its counts when it
// looks at what is due (the relay's threads do every 100 ms) and its first
// of each kind at once, so the lock is taken then and never for a repeat.
class SharedFold {
 public:
  // `tally`, handed over at `now`; the lines to write now.
  [[nodiscard]] std::vector<std::string> add(FoldTally tally, int64_t now);
  // The lines of every kind whose second has passed by `now`.
  [[nodiscard]] std::vector<std::string> due(int64_t now);

 private:
  struct Kind {
    FoldTally tally;
    // When its last line was written: long enough ago, for a new kind, that
    // its first is written at once.
    int64_t lastLine = std::numeric_limits<int64_t>::min() / 2;
  };
  Mutex mutex;
  std::vector<Kind> kinds FERNGATE_GUARDED_BY(mutex);
};

class FoldedLog {
 public:
  static constexpr int64_t kEvery = 1'000'000'000;  // ns between two lines of a kind

  // One failure of kind (`op`, error.code) at monotonic time `now`; returns
  // the lines to write now (none while its kind's second lasts).
  [[nodiscard]] std::vector<std::string> failed(std::string_view op, const Error& error,
                                                int64_t now);
  // `n` idle sessions gave way at `now`, the most recently used of them idle
  // for `idle` ns; returns the lines to write now.
  [[nodiscard]] std::vector<std::string> gaveWay(uint64_t n, int64_t idle, int64_t now);
  // The pending lines of every kind whose second has passed by `now`.
  [[nodiscard]] std::vector<std::string> due(int64_t now);

  // As failed(), gaveWay() and due(), writing the lines to the log.
  void log(std::string_view op, const Error& error, int64_t now);
  void logGaveWay(uint64_t n, int64_t idle, int64_t now);
  void logDue(int64_t now);

  // From now on hands the counts to `fold` instead of writing lines: the
  // first of a kind at once, the rest at each due(); the lines returned are
  // the fold's. Before the first event.
  void shareWith(SharedFold* fold) { shared = fold; }

  // The text of the line for `tally` (which it empties) at `now`.
  static std::string line(FoldTally& tally);

 private:
  using What = FoldTally::What;
  struct Kind {
    FoldTally tally;
    int64_t lastLine = 0;  // when its last line was written
  };
  // Counts one event of `kind` at `now`; the line, when one is due now.
  std::vector<std::string> count(Kind& kind, bool first, int64_t now);
  // The line of `kind` at `now`, or the shared fold's lines.
  std::vector<std::string> emit(Kind& kind, int64_t now);
  Kind& kindOf(What what, std::string_view op, int code, bool& first);

  std::vector<Kind> kinds;  // few: one per (op, code) seen
  SharedFold* shared = nullptr;
};

}  // namespace ferngate::net
