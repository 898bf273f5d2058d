// Many sockets, few threads: a Poller is a fixed set of reader threads, each
// waiting on its own epoll instance, that call back whatever registered a
// descriptor when it becomes readable. It knows nothing of what it serves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/error.hpp"
#include "net/fd.hpp"

namespace ferngate::net {

// A wake-up that stays set once given (an eventfd): one thread waits on it,
// any thread notifies it.
class Wakeup {
 public:
  // Fails with "eventfd: message".
  static Result<Wakeup> make();

  void notify() const;
  int fd() const { return event.get(); }
  // Waits until notified or until `deadline` (monotonic nanoseconds) has
  // come; true when notified.
  bool waitUntil(int64_t deadline) const;

 private:
  explicit Wakeup(UniqueFd fd) : event(std::move(fd)) {}
  UniqueFd event;
};

// What a descriptor is registered for: called on its reader's thread.
class Pollable {
 public:
  virtual ~Pollable() = default;
  // The descriptor is readable (or shut down). Reads what is there, within a
  // budget of its own so one busy socket cannot starve the others; level
  // triggering reports what is left. Returns false when the registration is
  // over: the reader then removes the descriptor from its epoll set first and
  // drops its hold after, so the descriptor is closed only once no reader
  // can touch it.
  virtual bool onReadable() = 0;
};

class Poller {
 public:
  // Starts `readers` reader threads (at least one). Fails with the error of
  // the first one that cannot be made, "epoll_create1: ..." or
  // "pthread_create: ...", and then runs none.
  static Result<std::unique_ptr<Poller>> start(size_t readers);

  // The number of readers the relay runs.
  static size_t defaultReaders();

  // Stops and joins the readers, then drops every hold they still have.
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Registers `fd` with the next reader in turn; `target` is kept alive
  // until its onReadable returns false or the Poller ends. Fails with
  // "epoll_ctl: message" (for instance when fs.epoll.max_user_watches is
  // reached), holding nothing. Safe from any thread.
  Result<void> add(int fd, std::shared_ptr<Pollable> target);

  size_t readerCount() const { return readers.size(); }

 private:
  struct Reader;
  struct Key {};

 public:
  explicit Poller(Key);

 private:
  std::vector<std::unique_ptr<Reader>> readers;
  std::atomic<size_t> nextReader{0};
};

}  // namespace ferngate::net
