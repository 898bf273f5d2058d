#include "net/folded_log.hpp"

#include <algorithm>

#include "net/format.hpp"
#include "net/log.hpp"

namespace ferngate::net {

namespace {

// Whole seconds between two times, rounded, and at least one.
int64_t secondsBetween(int64_t from, int64_t to) {
  return std::max<int64_t>(1, (to - from + FoldedLog::kEvery / 2) / FoldedLog::kEvery);
}

}  // namespace

std::string FoldedLog::line(Kind& kind, int64_t now) {
  std::string text;
  if (kind.what == What::GaveWay) {
    text = "sessions: " + withCommas(kind.amount) +
           (kind.amount == 1 ? " idle session" : " idle sessions") +
           " gave way to new clients in " +
           std::to_string(secondsBetween(kind.firstPending, kind.lastPending)) + " s (idle " +
           std::to_string(kind.leastIdle / kEvery) + " s and longer)";
  } else {
    text = kind.latest.text();
    if (kind.pending > 1) {
      text += " (and " + withCommas(kind.pending - 1) + " more in " +
              std::to_string(secondsBetween(kind.firstPending, kind.lastPending)) + " s)";
    }
  }
  kind.pending = 0;
  kind.amount = 0;
  kind.lastLine = now;
  return text;
}

FoldedLog::Kind& FoldedLog::kindOf(What what, std::string_view op, int code, bool& first) {
  auto it = std::find_if(kinds.begin(), kinds.end(), [&](const Kind& k) {
    return k.what == what && k.code == code && k.op == op;
  });
  first = it == kinds.end();
  if (!first) return *it;
  Kind kind;
  kind.what = what;
  kind.op = std::string(op);
  kind.code = code;
  kinds.push_back(std::move(kind));
  return kinds.back();
}

std::vector<std::string> FoldedLog::count(Kind& kind, bool first, int64_t now) {
  if (kind.pending++ == 0) kind.firstPending = now;
  kind.lastPending = now;
  if (!first && now - kind.lastLine < kEvery) return {};
  return {line(kind, now)};
}

std::vector<std::string> FoldedLog::failed(std::string_view op, const Error& error, int64_t now) {
  bool first = false;
  Kind& kind = kindOf(What::Failure, op, error.code, first);
  kind.latest = error;
  return count(kind, first, now);
}

std::vector<std::string> FoldedLog::gaveWay(uint64_t n, int64_t idle, int64_t now) {
  bool first = false;
  Kind& kind = kindOf(What::GaveWay, "sessions", 0, first);
  kind.leastIdle = kind.pending == 0 ? idle : std::min(kind.leastIdle, idle);
  kind.amount += n;
  return count(kind, first, now);
}

std::vector<std::string> FoldedLog::due(int64_t now) {
  std::vector<std::string> lines;
  for (Kind& kind : kinds) {
    if (kind.pending > 0 && now - kind.lastLine >= kEvery) lines.push_back(line(kind, now));
  }
  return lines;
}

void FoldedLog::log(std::string_view op, const Error& error, int64_t now) {
  for (const auto& l : failed(op, error, now)) logLine(l);
}

void FoldedLog::logGaveWay(uint64_t n, int64_t idle, int64_t now) {
  for (const auto& l : gaveWay(n, idle, now)) logLine(l);
}

void FoldedLog::logDue(int64_t now) {
  for (const auto& l : due(now)) logLine(l);
}

}  // namespace ferngate::net
