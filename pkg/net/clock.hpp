// The one clock of activity times, sweeps and waits: monotonic, so changes to
// the wall clock neither end sessions early nor keep them late.
#pragma once

#include <time.h>

#include <cstdint>

namespace ferngate::net {

// Nanoseconds on the monotonic clock.
inline int64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace ferngate::net
