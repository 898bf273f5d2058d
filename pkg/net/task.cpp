#include "net/task.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace ferngate::net {

namespace {

using Body = std::function<void()>;

void* trampoline(void* arg) {
  std::unique_ptr<Body> body(static_cast<Body*>(arg));
  (*body)();
  return nullptr;
}

// pthread attributes, destroyed on every path.
class ThreadAttr {
 public:
  ThreadAttr() { ok = pthread_attr_init(&attr) == 0; }
  ~ThreadAttr() {
    if (ok) pthread_attr_destroy(&attr);
  }
  ThreadAttr(const ThreadAttr&) = delete;
  ThreadAttr& operator=(const ThreadAttr&) = delete;

  pthread_attr_t attr{};
  bool ok = false;
};

}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    thread = other.thread;
    running = std::exchange(other.running, false);
  }
  return *this;
}

void Thread::join() {
  if (running) {
    pthread_join(thread, nullptr);
    running = false;
  }
}

Result<Thread> startThread(const char* name, size_t stackSize, std::function<void()> fn) {
  ThreadAttr attr;
  if (!attr.ok) return fail("pthread_attr_init: " + errnoMessage(ENOMEM), ENOMEM);
  const long minimum = sysconf(_SC_THREAD_STACK_MIN);
  stackSize = std::max(stackSize, static_cast<size_t>(minimum > 0 ? minimum : 16384));
  pthread_attr_setstacksize(&attr.attr, stackSize);
  auto body = std::make_unique<Body>(std::move(fn));
  pthread_t thread{};
  if (const int rc = pthread_create(&thread, &attr.attr, trampoline, body.get()); rc != 0) {
    return fail("pthread_create: " + errnoMessage(rc), rc);
  }
  body.release();                    // now owned by the thread
  pthread_setname_np(thread, name);  // a name too long is only a name lost
  return Thread(thread);
}

}  // namespace ferngate::net
