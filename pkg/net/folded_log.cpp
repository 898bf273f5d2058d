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

std::string FoldedLog::line(FoldTally& t) {
  std::string text;
  if (t.what == What::GaveWay) {
    text = "sessions: " + withCommas(t.amount) +
           (t.amount == 1 ? " idle session" : " idle sessions") + " gave way to new clients in " +
           std::to_string(secondsBetween(t.firstPending, t.lastPending)) + " s (idle " +
           std::to_string(t.leastIdle / kEvery) + " s and longer)";
  } else {
    text = t.latest.text();
    if (t.pending > 1) {
      text += " (and " + withCommas(t.pending - 1) + " more in " +
              std::to_string(secondsBetween(t.firstPending, t.lastPending)) + " s)";
    }
  }
  t.pending = 0;
  t.amount = 0;
  return text;
}

FoldedLog::Kind& FoldedLog::kindOf(What what, std::string_view op, int code, bool& first) {
  auto it = std::find_if(kinds.begin(), kinds.end(),
                         [&](const Kind& k) { return k.tally.isKind(what, op, code); });
  first = it == kinds.end();
  if (!first) return *it;
  Kind kind;
  kind.tally.what = what;
  kind.tally.op = std::string(op);
  kind.tally.code = code;
  kinds.push_back(std::move(kind));
  return kinds.back();
}

std::vector<std::string> FoldedLog::emit(Kind& kind, int64_t now) {
  kind.lastLine = now;
  if (shared == nullptr) return {line(kind.tally)};
  FoldTally handed = kind.tally;
  kind.tally.pending = 0;
  kind.tally.amount = 0;
  return shared->add(std::move(handed), now);
}

std::vector<std::string> FoldedLog::count(Kind& kind, bool first, int64_t now) {
  FoldTally& t = kind.tally;
  if (t.pending++ == 0) t.firstPending = now;
  t.lastPending = now;
  // Shared, a kind's count goes to the fold at the thread's next look at
  // what is due; only the thread's first of a kind goes at once, in case it
  // is the relay's first.
  if (!first && (shared != nullptr || now - kind.lastLine < kEvery)) return {};
  return emit(kind, now);
}

std::vector<std::string> FoldedLog::failed(std::string_view op, const Error& error, int64_t now) {
  bool first = false;
  Kind& kind = kindOf(What::Failure, op, error.code, first);
  kind.tally.latest = error;
  return count(kind, first, now);
}

std::vector<std::string> FoldedLog::gaveWay(uint64_t n, int64_t idle, int64_t now) {
  bool first = false;
  Kind& kind = kindOf(What::GaveWay, "sessions", 0, first);
  FoldTally& t = kind.tally;
  t.leastIdle = t.pending == 0 ? idle : std::min(t.leastIdle, idle);
  t.amount += n;
  return count(kind, first, now);
}

std::vector<std::string> FoldedLog::due(int64_t now) {
  std::vector<std::string> lines;
  for (Kind& kind : kinds) {
    // The fold keeps to a line a second: a shared count goes at once.
    if (kind.tally.pending > 0 && (shared != nullptr || now - kind.lastLine >= kEvery)) {
      for (auto& l : emit(kind, now)) lines.push_back(std::move(l));
    }
  }
  if (shared != nullptr) {
    for (auto& l : shared->due(now)) lines.push_back(std::move(l));
  }
  return lines;
}

void FoldTally::absorb(FoldTally&& other) {
  if (pending == 0) {
    firstPending = other.firstPending;
    leastIdle = other.leastIdle;
  } else {
    firstPending = std::min(firstPending, other.firstPending);
    leastIdle = std::min(leastIdle, other.leastIdle);
  }
  lastPending = std::max(lastPending, other.lastPending);
  pending += other.pending;
  amount += other.amount;
  latest = std::move(other.latest);
}

std::vector<std::string> SharedFold::add(FoldTally tally, int64_t now) {
  MutexLock lock(mutex);
  auto it = std::find_if(kinds.begin(), kinds.end(), [&](const Kind& k) {
    return k.tally.isKind(tally.what, tally.op, tally.code);
  });
  if (it == kinds.end()) {
    kinds.push_back(Kind{std::move(tally)});
    it = kinds.end() - 1;
  } else {
    it->tally.absorb(std::move(tally));
  }
  if (now - it->lastLine < FoldedLog::kEvery) return {};
  it->lastLine = now;
  return {FoldedLog::line(it->tally)};
}

std::vector<std::string> SharedFold::due(int64_t now) {
  std::vector<std::string> lines;
  MutexLock lock(mutex);
  for (Kind& kind : kinds) {
    if (kind.tally.pending > 0 && now - kind.lastLine >= FoldedLog::kEvery) {
      kind.lastLine = now;
      lines.push_back(FoldedLog::line(kind.tally));
    }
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
