// Many sockets, few threads: a Poller is a fixed set of reader threads, each
// waiting on its own epoll instance, that call back whatever registered a
// descriptor when it becomes readable. It knows nothing of what it serves.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "net/error.hpp"
#include "net/fd.hpp"
#include "net/pollable.hpp"

namespace ferngate::net {

class Poller {
 public:
  // Starts `readers` reader threads (at least one). Fails with the error of
  // the first one that cannot be made, "epoll_create1: ..." or
  // "pthread_create: ...", and then runs none.
  [[nodiscard]] static Result<std::unique_ptr<Poller>> start(size_t readers);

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
  [[nodiscard]] Result<void> add(int fd, std::shared_ptr<Pollable> target);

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
