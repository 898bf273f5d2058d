#include "net/wakeup.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "net/clock.hpp"

namespace ferngate::net {

Result<Wakeup> Wakeup::make() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return fail("eventfd: " + errnoMessage(errno), errno);
  return Wakeup(std::move(fd));
}

void Wakeup::notify() const {
  const uint64_t one = 1;
  (void)!::write(event.get(), &one, sizeof one);
}

bool Wakeup::waitUntil(int64_t deadline) const {
  for (;;) {
    const int64_t left = std::max<int64_t>(deadline - monotonicNow(), 0);
    const timespec wait{static_cast<time_t>(left / 1'000'000'000),
                        static_cast<long>(left % 1'000'000'000)};
    pollfd p{event.get(), POLLIN, 0};
    const int r = ::ppoll(&p, 1, &wait, nullptr);
    if (r > 0) return true;
    if (r == 0 && left == 0) return false;
    // EINTR, or a timeout a little early on a coarse clock: wait again.
  }
}

}  // namespace ferngate::net
