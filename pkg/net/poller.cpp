#include "net/poller.hpp"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_map>

#include "net/clock.hpp"
#include "net/log.hpp"
#include "net/sync.hpp"
#include "net/task.hpp"
#include "net/wakeup.hpp"

namespace ferngate::net {

namespace {

// How long a reader whose epoll_wait fails waits before it tries again.
constexpr int64_t kRetryAfterFailure = 100'000'000;

}  // namespace

struct Poller::Reader {
  Reader(size_t index, UniqueFd epoll, Wakeup stop)
      : index(index), epoll(std::move(epoll)), stop(std::move(stop)) {}

  void run();
  // Removes `target`'s descriptor from the epoll set and hands its hold to
  // `released`, to be dropped after the current batch of events.
  void remove(Pollable* target, std::vector<std::shared_ptr<Pollable>>& released);

  struct Entry {
    int fd;
    std::shared_ptr<Pollable> hold;
  };

  const size_t index;
  const UniqueFd epoll;
  const Wakeup stop;  // registered with a null pointer
  Mutex mutex;        // taken to register and to remove, never per datagram
  std::unordered_map<Pollable*, Entry> entries FERNGATE_GUARDED_BY(mutex);
  Thread thread;
};

void Poller::Reader::run() {
  // Events name registrations by their object, which the reader holds, never
  // by descriptor number: a number can be closed and taken again by a new
  // socket while events for the old one are still in hand.
  constexpr int kBatch = 128;
  epoll_event events[kBatch];
  std::vector<std::shared_ptr<Pollable>> released;
  bool failing = false;
  for (;;) {
    const int n = ::epoll_wait(epoll.get(), events, kBatch, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing the reader can mend (the set itself is broken): say so once,
      // then keep trying at a pace that costs nothing, never spinning.
      if (!failing) logLine("epoll_wait: " + errnoMessage(errno));
      failing = true;
      stop.waitUntil(monotonicNow() + kRetryAfterFailure);
      continue;
    }
    failing = false;
    for (int i = 0; i < n; ++i) {
      auto* target = static_cast<Pollable*>(events[i].data.ptr);
      if (target == nullptr) return;
      if (!target->onReadable(index)) remove(target, released);
    }
    // Dropped only now, so no object of this batch can have been freed and
    // its address reused by a registration that a later event names.
    released.clear();
  }
}

void Poller::Reader::remove(Pollable* target, std::vector<std::shared_ptr<Pollable>>& released) {
  MutexLock lock(mutex);
  auto it = entries.find(target);
  if (it == entries.end()) return;
  ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  released.push_back(std::move(it->second.hold));
  entries.erase(it);
}

Result<std::unique_ptr<Poller>> Poller::start(size_t count, First first,
                                              const std::function<std::string(size_t)>& name) {
  auto poller = std::make_unique<Poller>(Key{});
  for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) {
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) return fail("epoll_create1: " + errnoMessage(errno), errno);
    auto stop = Wakeup::make();
    if (!stop) return std::unexpected(std::move(stop.error()));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, stop->fd(), &ev) != 0) {
      return fail("epoll_ctl: " + errnoMessage(errno), errno);
    }
    auto reader = std::make_unique<Reader>(i, std::move(epoll), std::move(*stop));
    if (i == 0 && first == First::OnCaller) {
      poller->readers.push_back(std::move(reader));
      continue;
    }
    const std::string called = name ? name(i) : "fg-reader-" + std::to_string(i);
    auto thread = startThread(called.c_str(), kThreadStack, [r = reader.get()] { r->run(); });
    if (!thread) return std::unexpected(std::move(thread.error()));
    reader->thread = std::move(*thread);
    poller->readers.push_back(std::move(reader));
  }
  return poller;
}

Poller::Poller(Key) {}

void Poller::run() {
  readers.front()->run();
}

void Poller::stop() {
  for (auto& r : readers) r->stop.notify();
}

void Poller::join() {
  for (auto& r : readers) r->thread.join();
}

Poller::~Poller() {
  stop();
  join();
  // With no reader left running, the holds go with the readers.
}

Result<void> Poller::add(int fd, std::shared_ptr<Pollable> target) {
  return add(nextReader.fetch_add(1, std::memory_order_relaxed) % readers.size(), fd,
             std::move(target));
}

Result<void> Poller::add(size_t reader, int fd, std::shared_ptr<Pollable> target) {
  Reader& r = *readers[reader % readers.size()];
  Pollable* key = target.get();
  MutexLock lock(r.mutex);
  // Held before the descriptor is in the set, so its first event finds it.
  r.entries.emplace(key, Reader::Entry{fd, std::move(target)});
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = key;
  if (::epoll_ctl(r.epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    r.entries.erase(key);
    return fail("epoll_ctl: " + errnoMessage(err), err);
  }
  return {};
}

}  // namespace ferngate::net
