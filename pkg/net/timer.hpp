// A periodic timer on the monotonic clock (a timerfd): it polls readable
// each time a period has passed, so a reader's own loop can run work at a
// rate with no thread of its own.
#pragma once

#include <chrono>
#include <cstdint>

#include "net/error.hpp"
#include "net/fd.hpp"

namespace ferngate::net {

class Timer {
 public:
  // Fails with "timerfd_create: message" or "timerfd_settime: message".
  [[nodiscard]] static Result<Timer> every(std::chrono::nanoseconds period);

  int fd() const { return timer.get(); }
  // The periods that passed since the last call; 0 when none did.
  uint64_t expirations() const;

 private:
  explicit Timer(UniqueFd fd) : timer(std::move(fd)) {}
  UniqueFd timer;
};

}  // namespace ferngate::net
