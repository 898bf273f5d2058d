#include "net/poller.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>
#include <unordered_map>

#include "net/sync.hpp"
#include "net/task.hpp"

namespace ferngate::net {

Result<Wakeup> Wakeup::make() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return fail("eventfd: " + errnoMessage(errno));
  return Wakeup(std::move(fd));
}

void Wakeup::notify() const {
  const uint64_t one = 1;
  (void)!::write(event.get(), &one, sizeof one);
}

bool Wakeup::waitUntil(int64_t deadline) const {
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t left = deadline - (int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec);
    const timespec wait{static_cast<time_t>(std::max<int64_t>(left, 0) / 1'000'000'000),
                        static_cast<long>(std::max<int64_t>(left, 0) % 1'000'000'000)};
    pollfd p{event.get(), POLLIN, 0};
    const int r = ::ppoll(&p, 1, &wait, nullptr);
    if (r > 0) return true;
    if (r == 0 && left <= 0) return false;
    // EINTR, or a timeout a little early on a coarse clock: wait again.
  }
}

struct Poller::Reader {
  Reader(UniqueFd epoll, Wakeup stop) : epoll(std::move(epoll)), stop(std::move(stop)) {}

  void run();
  // Removes `target`'s descriptor from the epoll set and hands its hold to
  // `released`, to be dropped after the current batch of events.
  void remove(Pollable* target, std::vector<std::shared_ptr<Pollable>>& released);

  struct Entry {
    int fd;
    std::shared_ptr<Pollable> hold;
  };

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
  for (;;) {
    const int n = ::epoll_wait(epoll.get(), events, kBatch, -1);
    if (n < 0) continue;  // EINTR
    for (int i = 0; i < n; ++i) {
      auto* target = static_cast<Pollable*>(events[i].data.ptr);
      if (target == nullptr) return;
      if (!target->onReadable()) remove(target, released);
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

size_t Poller::defaultReaders() {
  // The relay's one receive loop carries every datagram up; readers need
  // only keep pace with it. Measured on 15 cores (bench/run.sh): with 1000
  // flows (case e) one reader fell behind (117,000 datagrams/s against
  // 131,000 for two), with 64 flows (case c) two cost 16 us of CPU per
  // datagram against 13 us for one, and three were no faster than two. Two,
  // then, where there are cores for them; on one or two cores a second
  // reader would only compete with the receive loop.
  return std::thread::hardware_concurrency() >= 4 ? 2 : 1;
}

Result<std::unique_ptr<Poller>> Poller::start(size_t count) {
  auto poller = std::make_unique<Poller>(Key{});
  for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) {
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) return fail("epoll_create1: " + errnoMessage(errno));
    auto stop = Wakeup::make();
    if (!stop) return std::unexpected(std::move(stop.error()));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, stop->fd(), &ev) != 0) {
      return fail("epoll_ctl: " + errnoMessage(errno));
    }
    auto reader = std::make_unique<Reader>(std::move(epoll), std::move(*stop));
    auto thread = startThread(kThreadStack, [r = reader.get()] { r->run(); });
    if (!thread) return std::unexpected(std::move(thread.error()));
    reader->thread = std::move(*thread);
    poller->readers.push_back(std::move(reader));
  }
  return poller;
}

Poller::Poller(Key) {}

Poller::~Poller() {
  for (auto& r : readers) r->stop.notify();
  for (auto& r : readers) r->thread.join();
  // With no reader left running, the holds go with the readers.
}

Result<void> Poller::add(int fd, std::shared_ptr<Pollable> target) {
  Reader& r = *readers[nextReader.fetch_add(1, std::memory_order_relaxed) % readers.size()];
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
    return fail("epoll_ctl: " + errnoMessage(err));
  }
  return {};
}

}  // namespace ferngate::net
