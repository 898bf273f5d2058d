#include "udpproxy/journal.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

namespace ferngate::udpproxy {

Journal::Journal(net::DatagramPair base, net::DatagramPair recent, JournalIo io)
    : base{std::move(base), {}}, recent{std::move(recent), {}}, io(std::move(io)) {}

void Journal::add(std::shared_ptr<KeptSocket> socket) {
  pending.push_back(std::move(socket));
}

bool Journal::write(Queue& queue, std::span<const std::shared_ptr<KeptSocket>> sockets) {
  std::vector<int> fds;
  while (!sockets.empty()) {
    const auto batch = sockets.first(std::min(sockets.size(), net::kMaxPassedFds));
    fds.clear();
    for (const auto& s : batch) fds.push_back(s->fd);
    const auto data = socketsData(batch.size());
    if (auto sent = io.send(queue.pair.in.get(), data, fds); !sent) {
      full = failed = true;
      return false;
    }
    for (const auto& s : batch) ++s->copies;
    queue.batches.emplace_back(batch.begin(), batch.end());
    sockets = sockets.subspan(batch.size());
  }
  return true;
}

bool Journal::dropFirst(Queue& from, std::vector<std::shared_ptr<KeptSocket>>& gone) {
  auto dropped = io.drop(from.pair.out.get());
  if (!dropped || !*dropped) return false;
  for (auto& s : from.batches.front()) {
    if (--s->copies == 0 && s->closed) gone.push_back(std::move(s));
  }
  from.batches.pop_front();
  return true;
}

void Journal::move(Queue& from, size_t count, Queue& to, Queue& rest,
                   std::vector<std::shared_ptr<KeptSocket>>& gone) {
  const uint64_t pass = ++passes;
  std::vector<std::shared_ptr<KeptSocket>> carry;
  auto take = [&](const std::shared_ptr<KeptSocket>& s) {
    if (s->closed || s->pass == pass) return;
    s->pass = pass;
    carry.push_back(s);
  };
  // A message is dropped once each of its open sockets is queued again.
  size_t taken = 0;  // messages at the front of `from` carried, not yet dropped
  auto dropCarried = [&] {
    while (taken > 0 && std::ranges::all_of(from.batches.front(), [](const auto& s) {
             return s->closed || s->copies > 1;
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
      if (s->copies == 0 && s->closed) gone.push_back(std::move(s));
    }
    pending.clear();
  }
  dropCarried();
}

std::vector<std::shared_ptr<KeptSocket>> Journal::flush() {
  std::vector<std::shared_ptr<KeptSocket>> gone;
  // Sockets closed before they were ever written need no message.
  std::erase_if(pending, [&](auto& s) {
    if (!s->closed || s->copies > 0) return false;
    gone.push_back(std::move(s));
    return true;
  });
  if (pending.empty()) return gone;
  if (recent.batches.size() < kMergeAt && write(recent, pending)) {
    pending.clear();
    return gone;
  }
  move(recent, recent.batches.size(), base, recent, gone);
  // What a failed write left: the sockets written meanwhile need no
  // second copy.
  std::erase_if(pending, [](const auto& s) { return s->copies > 0; });
  return gone;
}

std::vector<std::shared_ptr<KeptSocket>> Journal::compact() {
  std::vector<std::shared_ptr<KeptSocket>> gone;
  failed = false;
  move(base, base.batches.size(), base, recent, gone);
  move(recent, recent.batches.size(), base, recent, gone);
  return gone;
}

}  // namespace ferngate::udpproxy
