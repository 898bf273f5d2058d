// The logger: line form, and whole lines from many threads at once.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/fd.hpp"
#include "net/folded_log.hpp"
#include "net/log.hpp"
#include "support.hpp"

namespace ferngate::net {
namespace {

// Points standard error at a pipe for the life of the object.
class CapturedStderr {
 public:
  explicit CapturedStderr(int pipeSize = 1 << 20) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readEnd.reset(fds[0]);
    UniqueFd write(fds[1]);
    fcntl(write.get(), F_SETPIPE_SZ, pipeSize);
    savedStderr.reset(dup(STDERR_FILENO));
    dup2(write.get(), STDERR_FILENO);
  }
  int fd() const { return readEnd.get(); }
  std::string finish() {
    EXPECT_TRUE(flushLog());
    dup2(savedStderr.get(), STDERR_FILENO);
    std::string out;
    char buf[65536];
    fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(readEnd.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  UniqueFd readEnd, savedStderr;
};

TEST(LogTest, LinesCarryDateAndTimeAndEndInOneNewline) {
  CapturedStderr err;
  logLine("hello");
  logLine("already ended\n");
  const std::string out = err.finish();
  const std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)"
                        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} already ended\n)");
  EXPECT_TRUE(std::regex_match(out, form)) << out;
}

// Nobody reads standard error: logging never waits, and once the pipe is
// read again every line is either written or in the count of dropped ones.
TEST(LogTest, AStalledReaderCostsLinesButNeverTheirCount) {
  CapturedStderr err(4096);
  constexpr int kLines = 20000;  // about 2 MB: far more than the queue and the pipe hold
  const std::string pad(80, '.');
  for (int i = 0; i < kLines; ++i) logLine("line " + std::to_string(i) + " " + pad);
  std::string out;
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    char buf[65536];
    fcntl(err.fd(), F_SETFL, O_NONBLOCK);
    while (!done.load()) {
      const ssize_t n = read(err.fd(), buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n));
      if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(flushLog());
  logLine("end");
  EXPECT_TRUE(flushLog());
  done = true;
  reader.join();
  out += err.finish();
  const std::regex written(R"( line \d+ \.+\n)"), dropped(R"( log: (\d+) lines dropped\n)");
  size_t lines = 0, counted = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), written), end; it != end; ++it) ++lines;
  for (std::sregex_iterator it(out.begin(), out.end(), dropped), end; it != end; ++it) {
    counted += std::stoul((*it)[1]);
  }
  EXPECT_GT(counted, 0u) << "nothing was dropped: the test did not fill the queue";
  EXPECT_EQ(lines + counted, static_cast<size_t>(kLines));
}

TEST(LogTest, LinesFromManyThreadsNeverInterleave) {
  CapturedStderr err;
  constexpr int kThreads = 8, kLines = 20;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Longer than the pipe's atomic write size.
        const std::string body(6000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logLine(body);
      });
    }
  }
  // More than the queue holds at once: what does not fit is counted.
  const std::string out = err.finish();
  const std::regex dropped(R"(log: (\d+) lines dropped)");
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size();) {
    const size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string body = out.substr(pos + 20, nl - pos - 20);
    std::smatch m;
    if (std::regex_match(body, m, dropped)) {
      lines += std::stoul(m[1]);
    } else {
      ASSERT_EQ(body.size(), 6000u);
      EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "interleaved line";
      ++lines;
    }
    pos = nl + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

// Threads that share a fold: the first failure of a kind is a line at once
// for them all, and after that the relay writes one line a second of the
// kind, whatever the number of threads that meet it, with every count.
TEST(FoldedLogTest, ThreadsThatShareAFoldGiveOneLineASecondForThemAll) {
  constexpr int64_t s = FoldedLog::kEvery;
  const Error refused{"read udp 127.0.0.1:53: recv: connection refused", ECONNREFUSED};
  SharedFold fold;
  std::vector<FoldedLog> threads(8);
  for (auto& t : threads) t.shareWith(&fold);
  size_t failures = 0, counted = 0, lines = 0;
  const auto take = [&](const std::vector<std::string>& got) {
    for (const auto& l : got) counted += static_cast<size_t>(test::folded(l).count);
    lines += got.size();
    return got.size();
  };
  // Every thread fails 10 times a second for 5 s, and looks at what is
  // due every 100 ms, as the relay's threads do.
  for (int64_t at = 10 * s; at < 15 * s; at += s / 10) {
    for (auto& t : threads) {
      if (at == 10 * s && &t == &threads[0]) {
        EXPECT_EQ(take(t.failed("read", refused, at)), 1u) << "the first, at once";
      } else {
        take(t.failed("read", refused, at));
      }
      ++failures;
      take(t.due(at + 1));
    }
  }
  for (auto& t : threads) take(t.due(20 * s));
  for (auto& t : threads) take(t.due(22 * s));
  EXPECT_EQ(counted, failures) << "a failure is in no line, or in two";
  EXPECT_LE(lines, 5u + 3u) << "more than a line a second for the relay";
  EXPECT_GE(lines, 5u);
}

}  // namespace
}  // namespace ferngate::net

namespace ferngate::net {
namespace {

// The folding of repeated failures, with time given: which lines each
// failure and each late look yields, and that the counts in the lines add up
// to the failures.
TEST(FoldedLogTest, FoldsRepeatsIntoOneLineASecondAndLosesNoCount) {
  constexpr int64_t s = FoldedLog::kEvery;
  const Error full{"write udp [::]:53->10.0.0.1:9: sendmsg: resource temporarily unavailable",
                   EAGAIN};
  const Error full2{"write udp [::]:53->10.0.0.2:9: sendmsg: resource temporarily unavailable",
                    EAGAIN};
  const Error refused{"write udp 127.0.0.1:4->127.0.0.1:5: send: connection refused", ECONNREFUSED};
  using Lines = std::vector<std::string>;
  FoldedLog log;
  struct Step {
    const char* what;
    const Error* error;  // nothing: a look at what is due
    int64_t at;
    Lines want;
  };
  const Step steps[] = {
      {"the first failure, at once", &full, 10 * s, {full.text()}},
      {"a repeat within the second", &full2, 10 * s + s / 2, {}},
      {"another within it", &full, 10 * s + s / 2 + 1, {}},
      {"another kind, at once", &refused, 10 * s + s / 2 + 2, {refused.text()}},
      {"nothing due yet", nullptr, 10 * s + s - 1, {}},
      {"quiet: the pending count", nullptr, 11 * s + s / 4, {full.text() + " (and 1 more in 1 s)"}},
      {"nothing left", nullptr, 20 * s, {}},
      {"the first after a quiet spell, at once", &full2, 30 * s, {full2.text()}},
      {"repeats over 3 s", &full, 30 * s + 1, {}},
      {"", &full, 31 * s, {full.text() + " (and 1 more in 1 s)"}},
      {"", &full, 31 * s + 10, {}},
      {"", &full, 33 * s, {full.text() + " (and 1 more in 2 s)"}},
      {"a lone repeat", &full2, 33 * s + 5, {}},
      {"its own line once quiet", nullptr, 34 * s + 1, {full2.text()}},
  };
  size_t failures = 0, counted = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const Lines got = step.error ? log.failed("write", *step.error, step.at) : log.due(step.at);
    EXPECT_EQ(got, step.want);
    failures += step.error != nullptr;
    for (const auto& line : got) {
      counted += static_cast<size_t>(test::folded(line).count);
    }
  }
  EXPECT_EQ(counted, failures) << "a failure is in no line, or in two";
}

}  // namespace
}  // namespace ferngate::net
