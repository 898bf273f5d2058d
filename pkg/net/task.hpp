// Threads as owned values: started by a call that returns its failure, and
// joined when their owner lets go of them.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "net/error.hpp"

namespace ferngate::net {

// One running thread. Move-only; the destructor joins it, so whoever owns a
// Thread must first make its function return (the thread's own stop signal).
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept : thread(other.thread), running(other.running) {
    other.running = false;
  }
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { join(); }

  // Waits for the thread's function to return; nothing once joined.
  void join();
  bool joinable() const { return running; }

 private:
  friend Result<Thread> startThread(const char*, size_t, std::function<void()>);
  explicit Thread(pthread_t t) : thread(t), running(true) {}

  pthread_t thread{};
  bool running = false;
};

// Runs `fn` on a new thread named `name` (at most 15 bytes, as top -H and a
// core dump show it) whose stack is `stackSize` bytes (at least the system's
// minimum). On failure the error text is "pthread_create: message" and `fn`
// is not run.
[[nodiscard]] Result<Thread> startThread(const char* name, size_t stackSize,
                                         std::function<void()> fn);

// Stack for the relay's threads, which keep little beyond a datagram buffer;
// sanitizer runtimes keep much more on the stack.
#ifdef FERNGATE_SANITIZED
inline constexpr size_t kThreadStack = 1 << 20;
#else
inline constexpr size_t kThreadStack = 256 << 10;
#endif

}  // namespace ferngate::net
