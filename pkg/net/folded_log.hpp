// Lines about failures that repeat, folded: the first of a kind is written at
// once, and after that at most one line a second for each kind, carrying the
// count of the failures it stands for: "TEXT (and N more in S s)", where TEXT
// is the latest failure's own text, N the failures before it that no line
// has shown yet, and S the seconds those span. A count is never lost: once
// the kind's second has passed, due() hands back the line that is pending.
// A kind is an operation and an error code. Safe from any thread; the lock is
// taken on failures only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.hpp"
#include "net/sync.hpp"

namespace ferngate::net {

class FoldedLog {
 public:
  static constexpr int64_t kEvery = 1'000'000'000;  // ns between two lines of a kind

  // One failure of kind (`op`, error.code) at monotonic time `now`; returns
  // the lines to write now (none while its kind's second lasts).
  [[nodiscard]] std::vector<std::string> failed(std::string_view op, const Error& error,
                                                int64_t now);
  // The pending lines of every kind whose second has passed by `now`.
  [[nodiscard]] std::vector<std::string> due(int64_t now);

  // As failed() and due(), writing the lines to the log.
  void log(std::string_view op, const Error& error, int64_t now);
  void logDue(int64_t now);

 private:
  struct Kind {
    std::string op;
    int code = 0;
    int64_t lastLine = 0;      // when its last line was written
    uint64_t pending = 0;      // failures since then, not yet in a line
    int64_t firstPending = 0;  // when the first and the latest of those came
    int64_t lastPending = 0;
    std::string text;  // the latest failure's text
  };
  static std::string line(Kind& kind, int64_t now);

  Mutex mutex;
  std::vector<Kind> kinds FERNGATE_GUARDED_BY(mutex);  // few: one per (op, code) seen
};

}  // namespace ferngate::net
