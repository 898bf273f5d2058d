#include "net/timer.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace ferngate::net {

Result<Timer> Timer::every(std::chrono::nanoseconds period) {
  UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd) return fail("timerfd_create: " + errnoMessage(errno), errno);
  const auto ns = std::max<int64_t>(period.count(), 1);
  itimerspec every{};
  every.it_interval.tv_sec = ns / 1'000'000'000;
  every.it_interval.tv_nsec = ns % 1'000'000'000;
  every.it_value = every.it_interval;
  if (::timerfd_settime(fd.get(), 0, &every, nullptr) != 0) {
    return fail("timerfd_settime: " + errnoMessage(errno), errno);
  }
  return Timer(std::move(fd));
}

uint64_t Timer::expirations() const {
  uint64_t count = 0;
  if (::read(timer.get(), &count, sizeof count) != sizeof count) return 0;
  return count;
}

}  // namespace ferngate::net
