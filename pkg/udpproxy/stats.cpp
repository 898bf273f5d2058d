#include "udpproxy/stats.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include "net/format.hpp"
#include "net/log.hpp"
#include "net/udp.hpp"

namespace ferngate::udpproxy {

Cause causeOf(const net::Error& error) {
  switch (error.code) {
    case EMFILE:
    case ENFILE:
      return Cause::Descriptors;
    case EAGAIN:  // connect(): no local port left
    case EADDRNOTAVAIL:
      return Cause::Ports;
    case ENOMEM:
    case ENOBUFS:
    case ENOSPC:  // epoll_ctl(): fs.epoll.max_user_watches
      return Cause::Memory;
    default:
      return Cause::Other;
  }
}

const char* causeName(Cause cause) {
  switch (cause) {
    case Cause::Descriptors:
      return "descriptors";
    case Cause::Ports:
      return "ports";
    case Cause::Memory:
      return "memory";
    case Cause::Other:
      break;
  }
  return "other";
}

void TargetHealth::back(uint64_t refusals) const {
  net::logLine(net::socketError("read", nullptr, &raddr,
                                "the target answers again, after " + net::withCommas(refusals) +
                                    (refusals == 1 ? " refusal" : " refusals"))
                   .text);
}

void ReclaimLog::gaveWay(size_t n, int64_t idle, int64_t now) {
  net::MutexLock lock(mutex);
  if (pending == 0) {
    first = now;
    leastIdle = idle;
  }
  pending += n;
  last = now;
  leastIdle = std::min(leastIdle, idle);
  if (now - lastLine >= net::FoldedLog::kEvery) write(now);
}

void ReclaimLog::logDue(int64_t now) {
  net::MutexLock lock(mutex);
  if (pending > 0 && now - lastLine >= net::FoldedLog::kEvery) write(now);
}

void ReclaimLog::write(int64_t now) {
  constexpr int64_t s = 1'000'000'000;
  const int64_t span = std::max<int64_t>(1, (last - first + s / 2) / s);
  net::logLine("sessions: " + net::withCommas(pending) +
               (pending == 1 ? " idle session" : " idle sessions") +
               " gave way to new clients in " + std::to_string(span) + " s (idle " +
               std::to_string(leastIdle / s) + " s and longer)");
  pending = 0;
  lastLine = now;
}

}  // namespace ferngate::udpproxy
