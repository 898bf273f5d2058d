#include "net/folded_log.hpp"

#include <algorithm>

#include "net/format.hpp"
#include "net/log.hpp"

namespace ferngate::net {

std::string FoldedLog::line(Kind& kind, int64_t now) {
  std::string text = std::move(kind.text);
  if (kind.pending > 1) {
    const int64_t span = kind.lastPending - kind.firstPending;
    const int64_t secs = std::max<int64_t>(1, (span + kEvery / 2) / kEvery);
    text += " (and " + withCommas(kind.pending - 1) + " more in " + std::to_string(secs) + " s)";
  }
  kind.pending = 0;
  kind.text.clear();
  kind.lastLine = now;
  return text;
}

std::vector<std::string> FoldedLog::failed(std::string_view op, const Error& error, int64_t now) {
  MutexLock lock(mutex);
  auto it = std::find_if(kinds.begin(), kinds.end(),
                         [&](const Kind& k) { return k.code == error.code && k.op == op; });
  const bool first = it == kinds.end();
  if (first) {
    kinds.push_back(Kind{.op = std::string(op), .code = error.code, .text = {}});
    it = kinds.end() - 1;
  }
  Kind& kind = *it;
  if (kind.pending++ == 0) kind.firstPending = now;
  kind.lastPending = now;
  kind.text = error.text;
  if (!first && now - kind.lastLine < kEvery) return {};
  return {line(kind, now)};
}

std::vector<std::string> FoldedLog::due(int64_t now) {
  MutexLock lock(mutex);
  std::vector<std::string> lines;
  for (Kind& kind : kinds) {
    if (kind.pending > 0 && now - kind.lastLine >= kEvery) lines.push_back(line(kind, now));
  }
  return lines;
}

void FoldedLog::log(std::string_view op, const Error& error, int64_t now) {
  for (const auto& l : failed(op, error, now)) logLine(l);
}

void FoldedLog::logDue(int64_t now) {
  for (const auto& l : due(now)) logLine(l);
}

}  // namespace ferngate::net
