// Many sockets, few threads: a Poller is a fixed set of reader threads, each
// waiting on its own epoll instance, that call back whatever registered a
// descriptor when it becomes readable. It knows nothing of what it serves.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/error.hpp"
#include "net/fd.hpp"
#include "net/pollable.hpp"

namespace ferngate::net {

class Poller {
 public:
  // Where reader 0 runs: on a thread of its own like the others, or on
  // whichever thread calls run().
  enum class First { OnThread, OnCaller };

  // Makes `readers` readers (at least one) and starts their threads, each
  // named name(index) ("fg-reader-N" unless told). Fails with the error of
  // the first one that cannot be made, "epoll_create1: ..." or
  // "pthread_create: ...", and then runs none.
  [[nodiscard]] static Result<std::unique_ptr<Poller>> start(
      size_t readers, First first = First::OnThread,
      const std::function<std::string(size_t)>& name = {});

  // Runs reader 0 on the calling thread until stop(); only with OnCaller.
  void run();
  // Makes every reader return, each once done with the registration it is
  // calling, if any; safe from any thread, and more than once.
  void stop();
  // After stop(): waits until every reader on a thread of its own has
  // returned.
  void join();

  // Stops and joins the readers, then drops every hold they still have.
  // Whoever runs reader 0 must have returned from run() by then.
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  size_t size() const { return readers.size(); }

  // Registers `fd` with reader `reader` (the next one in turn when none is
  // named); `target` is kept alive until its onReadable returns false or the
  // Poller ends. Fails with "epoll_ctl: message" (for instance when
  // fs.epoll.max_user_watches is reached), holding nothing. Safe from any
  // thread.
  [[nodiscard]] Result<void> add(int fd, std::shared_ptr<Pollable> target);
  [[nodiscard]] Result<void> add(size_t reader, int fd, std::shared_ptr<Pollable> target);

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
