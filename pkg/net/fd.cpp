#include "net/fd.hpp"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace ferngate::net {

Result<void> reserveDescriptors(int any, size_t count) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    count = std::min<size_t>(count, lim.rlim_cur);
  }
  if (count == 0) return {};
  const int top = static_cast<int>(std::min<size_t>(count - 1, INT_MAX));
  const UniqueFd duplicate(::fcntl(any, F_DUPFD_CLOEXEC, top));
  if (!duplicate) return fail("fcntl: " + errnoMessage(errno), errno);
  return {};
}

}  // namespace ferngate::net
