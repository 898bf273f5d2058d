#include "net/log.hpp"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

#include "net/task.hpp"

namespace ferngate::net {

namespace {

// A log whose reader has gone is a failed write, not the end of the
// process: SIGPIPE is held back for the write alone (and taken if the write
// raised it), so the process's own handling of signals stays as it was.
void writeLine(std::string_view line) {
  sigset_t pipe, saved, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &saved);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && !wasPending) {
        const timespec now{0, 0};
        sigtimedwait(&pipe, nullptr, &now);
      }
      break;  // nowhere left to report it
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Writes `line` only if standard error takes it now: a pipe with room for
// PIPE_BUF bytes takes up to that many whole, without waiting. The rest of a
// longer line is cut. False when nothing was written.
bool writeLineIfReady(std::string_view line) {
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  if (line.size() > PIPE_BUF) {
    std::string cut(line.substr(0, PIPE_BUF - 1));
    cut.back() = '\n';
    writeLine(cut);
  } else {
    writeLine(line);
  }
  return true;
}

std::string stamped(std::string_view message) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char stamp[32];
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

class Logger {
 public:
  // Room for a few thousand error lines: a reader that stalls for a moment
  // loses nothing, one that stalls for good costs a bounded amount.
  static constexpr size_t kMaxQueued = 256 << 10;

  Logger() {
    auto thread = startThread("fg-log", kThreadStack, [this] { drain(); });
    if (thread) writer = std::move(*thread);
  }
  ~Logger() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    ready.notify_one();
    writer.join();
  }

  void log(std::string line) {
    std::unique_lock lock(mutex);
    if (!writer.joinable()) {
      // No thread to write with: write in place, in order, but only what
      // standard error takes without waiting.
      if (dropped > 0) {
        if (!writeLineIfReady(stamped("log: " + std::to_string(dropped) + " lines dropped"))) {
          ++dropped;
          return;
        }
        dropped = 0;
      }
      if (!writeLineIfReady(line)) ++dropped;
      return;
    }
    if (queuedBytes + line.size() > kMaxQueued) {
      ++dropped;
      return;
    }
    reportDropped();
    queuedBytes += line.size();
    queue.push_back(std::move(line));
    lock.unlock();
    ready.notify_one();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return drained.wait_for(lock, timeout, [&] { return queue.empty() && !writing; });
  }

 private:
  // Queues the count of lines dropped since the last report. Under mutex.
  void reportDropped() {
    if (dropped == 0) return;
    std::string line = stamped("log: " + std::to_string(dropped) + " lines dropped");
    queuedBytes += line.size();
    queue.push_back(std::move(line));
    dropped = 0;
  }

  void drain() {
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return !queue.empty() || dropped > 0 || stopping; });
      if (queue.empty()) reportDropped();
      if (queue.empty() && stopping) return;
      std::deque<std::string> batch;
      batch.swap(queue);
      queuedBytes = 0;
      writing = true;
      lock.unlock();
      for (const auto& line : batch) writeLine(line);
      lock.lock();
      writing = false;
      drained.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable ready, drained;
  std::deque<std::string> queue;  // guarded by mutex
  size_t queuedBytes = 0;         // guarded by mutex
  uint64_t dropped = 0;           // guarded by mutex
  bool writing = false;           // guarded by mutex
  bool stopping = false;          // guarded by mutex
  Thread writer;                  // last: started once the rest is ready
};

Logger& logger() {
  static Logger instance;
  return instance;
}

}  // namespace

void logLine(std::string_view message) {
  logger().log(stamped(message));
}

bool flushLog(std::chrono::milliseconds timeout) {
  return logger().flush(timeout);
}

void logFatal(std::string_view message) {
  logLine(message);
  flushLog(std::chrono::seconds(2));
  std::_Exit(1);
}

}  // namespace ferngate::net
