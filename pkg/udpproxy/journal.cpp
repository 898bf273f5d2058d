#include "udpproxy/journal.hpp"

#include <algorithm>
#include <cerrno>

namespace ferngate::udpproxy {

Journal::Journal(net::DatagramPair base, net::DatagramPair recent)
    : base{std::move(base), {}}, recent{std::move(recent), {}} {}

void Journal::add(std::shared_ptr<Session> session) {
  pending.push_back(std::move(session));
}

bool Journal::write(Queue& queue, std::span<const std::shared_ptr<Session>> sessions) {
  std::vector<int> fds;
  while (!sessions.empty()) {
    const auto batch = sessions.first(std::min(sessions.size(), net::kMaxPassedFds));
    fds.clear();
    for (const auto& s : batch) fds.push_back(s->serverConn.fd());
    if (auto sent = net::sendFds(queue.pair.in.get(), std::span(&kSocketsTag, 1), fds); !sent) {
      full = true;
      return false;
    }
    for (const auto& s : batch) ++s->journalCopies;
    queue.batches.emplace_back(batch.begin(), batch.end());
    sessions = sessions.subspan(batch.size());
  }
  return true;
}

bool Journal::dropFirst(Queue& from, std::vector<std::shared_ptr<Session>>& gone) {
  auto dropped = net::dropHead(from.pair.out.get());
  if (!dropped || !*dropped) return false;
  for (auto& s : from.batches.front()) {
    if (--s->journalCopies == 0 && s->isClosed()) gone.push_back(std::move(s));
  }
  from.batches.pop_front();
  return true;
}

void Journal::move(Queue& from, size_t count, Queue& to, Queue& rest,
                   std::vector<std::shared_ptr<Session>>& gone) {
  const uint64_t pass = ++passes;
  std::vector<std::shared_ptr<Session>> carry;
  auto take = [&](const std::shared_ptr<Session>& s) {
    if (s->isClosed() || s->journalPass == pass) return;
    s->journalPass = pass;
    carry.push_back(s);
  };
  // A message is dropped once each of its open sessions is queued again.
  size_t taken = 0;  // messages at the front of `from` carried, not yet dropped
  auto dropCarried = [&] {
    while (taken > 0 && std::ranges::all_of(from.batches.front(), [](const auto& s) {
             return s->isClosed() || s->journalCopies > 1;
           })) {
      if (!dropFirst(from, gone)) return;
      --taken;
    }
  };
  for (size_t i = 0; i < count; ++i) {
    for (const auto& s : from.batches[taken]) take(s);
    ++taken;
    if (carry.size() >= net::kMaxPassedFds) {
      const size_t whole = carry.size() / net::kMaxPassedFds * net::kMaxPassedFds;
      if (!write(to, std::span(carry).first(whole))) return;
      carry.erase(carry.begin(), carry.begin() + static_cast<ptrdiff_t>(whole));
      dropCarried();
    }
  }
  for (const auto& s : pending) take(s);
  const size_t whole = carry.size() / net::kMaxPassedFds * net::kMaxPassedFds;
  const bool written =
      write(to, std::span(carry).first(whole)) && write(rest, std::span(carry).subspan(whole));
  if (written) {
    for (auto& s : pending) {
      if (s->journalCopies == 0 && s->isClosed()) gone.push_back(std::move(s));
    }
    pending.clear();
  }
  dropCarried();
}

std::vector<std::shared_ptr<Session>> Journal::flush() {
  std::vector<std::shared_ptr<Session>> gone;
  // Sessions closed before they were ever written need no message.
  std::erase_if(pending, [&](auto& s) {
    if (!s->isClosed() || s->journalCopies > 0) return false;
    gone.push_back(std::move(s));
    return true;
  });
  if (pending.empty()) return gone;
  if (recent.batches.size() < kMergeAt && write(recent, pending)) {
    pending.clear();
    return gone;
  }
  move(recent, recent.batches.size(), base, recent, gone);
  return gone;
}

std::vector<std::shared_ptr<Session>> Journal::compact() {
  std::vector<std::shared_ptr<Session>> gone;
  move(base, base.batches.size(), base, recent, gone);
  move(recent, recent.batches.size(), base, recent, gone);
  return gone;
}

}  // namespace ferngate::udpproxy
