// A periodic timer on the monotonic clock (a timerfd): it polls readable
// each time a period has passed, so a reader's own loop can run work at a
// rate with no thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "net/error.hpp"
#include "net/fd.hpp"
#include "net/pollable.hpp"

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

// Runs `work` on the thread of the reader it is registered with, once each
// time its timer's period has passed (missed periods run once). `work`
// returns false when it is done for good: the registration ends.
class Periodic : public Pollable {
 public:
  Periodic(Timer timer, std::function<bool()> work)
      : timer(std::move(timer)), work(std::move(work)) {}
  int fd() const { return timer.fd(); }
  bool onReadable(size_t) override { return timer.expirations() == 0 || work(); }

 private:
  Timer timer;
  std::function<bool()> work;
};

}  // namespace ferngate::net
