#include "udpproxy/gate.hpp"

#include <algorithm>
#include <cerrno>

#include "net/format.hpp"

namespace ferngate::udpproxy {

bool isShortage(const net::Error& error) {
  switch (error.code) {
    case EAGAIN:  // connect(): no local port left
    case EADDRNOTAVAIL:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case ENOSPC:  // epoll_ctl(): fs.epoll.max_user_watches reached
      return true;
    default:
      return false;
  }
}

std::vector<std::string> CreationGate::failed(const net::Error& error, int64_t now) {
  if (!isShortage(error)) return {error.text};
  shutUntil = now + kShutFor;
  std::vector<std::string> lines;
  auto summary = [&](const std::string& text, uint64_t more) {
    const int64_t secs = std::max<int64_t>(1, (now - lastLine + kLogEvery / 2) / kLogEvery);
    return more == 0 ? text
                     : text + " (and " + net::withCommas(more) + " more in " +
                           std::to_string(secs) + " s)";
  };
  if (error.text == lastText) {
    if (now - lastLine < kLogEvery) {
      ++suppressed;
      return lines;
    }
    lines.push_back(summary(error.text, suppressed));
  } else {
    // Another shortage: the count of the one before is not lost; its line
    // stands for one of the repeats itself.
    if (suppressed > 0) lines.push_back(summary(lastText, suppressed - 1));
    lines.push_back(error.text);
    lastText = error.text;
  }
  lastLine = now;
  suppressed = 0;
  return lines;
}

}  // namespace ferngate::udpproxy
