// A real NTP client through the built relay: chronyd serving time on
// loopback and a second chronyd polling it every 1/16 s through the relay,
// with a new socket (and so a new session) for every request. Neither touches
// the clock. Skipped where chronyd is not installed (Debian's chrony).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support.hpp"

namespace ferngate::test {
namespace {

// Samples in chronyd's measurements log: one line per answered request.
int samples(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.starts_with("20");
  return n;
}

TEST(ChronyTest, ChronydGetsItsSamplesThroughTheRelay) {
  if (std::system("command -v chronyd >/dev/null") != 0) {
    GTEST_SKIP() << "chronyd is not installed (Debian's chrony)";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "chronyd wants root, even with -x";
  char tmpl[] = "/tmp/ferngate-chrony-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const uint16_t serverPort = freePort();
  std::ofstream(dir / "server.conf") << "port " << serverPort
                                     << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\n"
                                        "local stratum 8\ncmdport 0\npidfile "
                                     << (dir / "s.pid").string() << "\n";
  Child server({"chronyd", "-d", "-x", "-u", "root", "-f", (dir / "server.conf").string()});
  auto relay = startRelay("127.0.0.1", literal("127.0.0.1:" + std::to_string(serverPort)));
  std::ofstream(dir / "client.conf")
      << "server 127.0.0.1 port " << relay.port
      << " minpoll -4 maxpoll -4 iburst\nport 0\ncmdport 0\n"
         "pidfile "
      << (dir / "c.pid").string() << "\nlogdir " << dir.string() << "\nlog measurements\n";
  {
    Child client({"chronyd", "-d", "-x", "-u", "root", "-f", (dir / "client.conf").string()});
    EXPECT_TRUE(eventually([&] { return samples(dir / "measurements.log") >= 8; }, 30s))
        << samples(dir / "measurements.log") << " samples through the relay";
  }
  EXPECT_FALSE(relay.process->line(0ms)) << "the relay logged a failure";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ferngate::test
