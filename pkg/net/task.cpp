#include "net/task.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace ferngate::net {

namespace {

using Body = std::move_only_function<void()>;

void* trampoline(void* arg) {
  std::unique_ptr<Body> body(static_cast<Body*>(arg));
  (*body)();
  return nullptr;
}

// pthread attributes, destroyed on every path.
class ThreadAttr {
 public:
  ThreadAttr() { ok_ = pthread_attr_init(&attr_) == 0; }
  ~ThreadAttr() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  ThreadAttr(const ThreadAttr&) = delete;
  ThreadAttr& operator=(const ThreadAttr&) = delete;
  bool ok() const { return ok_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_{};
  bool ok_ = false;
};

}  // namespace

Result<void> startTask(size_t stackSize, std::move_only_function<void()> fn) {
  ThreadAttr attr;
  if (!attr.ok()) return fail("pthread_attr_init: " + errnoMessage(ENOMEM));
  const long minimum = sysconf(_SC_THREAD_STACK_MIN);
  stackSize = std::max(stackSize, static_cast<size_t>(minimum > 0 ? minimum : 16384));
  pthread_attr_setstacksize(attr.get(), stackSize);
  pthread_attr_setdetachstate(attr.get(), PTHREAD_CREATE_DETACHED);
  auto body = std::make_unique<Body>(std::move(fn));
  pthread_t thread{};
  if (const int rc = pthread_create(&thread, attr.get(), trampoline, body.get()); rc != 0) {
    return fail("pthread_create: " + errnoMessage(rc));
  }
  body.release();  // now owned by the thread
  return {};
}

}  // namespace ferngate::net
