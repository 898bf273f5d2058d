// The logger: line form, and whole lines from many threads at once.
#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/fd.hpp"
#include "net/log.hpp"

namespace ferngate::net {
namespace {

// Points standard error at a pipe for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readEnd.reset(fds[0]);
    UniqueFd write(fds[1]);
    fcntl(write.get(), F_SETPIPE_SZ, 1 << 20);
    savedStderr.reset(dup(STDERR_FILENO));
    dup2(write.get(), STDERR_FILENO);
  }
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

}  // namespace
}  // namespace ferngate::net
