// A wake-up that stays set once given (an eventfd): one thread waits on it,
// any thread notifies it.
#pragma once

#include <cstdint>

#include "net/error.hpp"
#include "net/fd.hpp"

namespace ferngate::net {

class Wakeup {
 public:
  // Fails with "eventfd: message".
  [[nodiscard]] static Result<Wakeup> make();

  void notify() const;
  int fd() const { return event.get(); }
  // Waits until notified or until `deadline` (monotonic nanoseconds) has
  // come; true when notified.
  bool waitUntil(int64_t deadline) const;

 private:
  explicit Wakeup(UniqueFd fd) : event(std::move(fd)) {}
  UniqueFd event;
};

}  // namespace ferngate::net
