// The creation gate with time given: when it shuts and opens, and that every
// datagram a shortage drops is in exactly one line.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "net/folded_log.hpp"
#include "support.hpp"
#include "udpproxy/gate.hpp"

namespace ferngate::udpproxy {
namespace {

constexpr int64_t ms = 1'000'000;

TEST(CreationGateTest, ShutsOnShortagesAndCountsEveryDrop) {
  const net::Error noFiles{"dial udp 127.0.0.1:53: socket: too many open files", EMFILE};
  const net::Error noPorts{"dial udp 127.0.0.1:53: connect: resource temporarily unavailable",
                           EAGAIN};
  const net::Error unreachable{"dial udp [fe80::1%2]:53: connect: network is unreachable",
                               ENETUNREACH};
  enum class Do { Fail, TurnAway, Look };
  struct Step {
    const char* what;
    Do action;
    const net::Error* error;
    int64_t at;
    std::vector<std::string> want;
    bool openAfter;  // whether a new client may try 1 ms later
  };
  const Step steps[] = {
      {"the first failure: at once, and the gate shuts",
       Do::Fail,
       &noFiles,
       10'000 * ms,
       {noFiles.text()},
       false},
      {"a datagram at the shut gate", Do::TurnAway, nullptr, 10'050 * ms, {}, false},
      {"a repeat inside the second", Do::Fail, &noFiles, 10'200 * ms, {}, false},
      {"another shortage: at once", Do::Fail, &noPorts, 10'300 * ms, {noPorts.text()}, false},
      {"not a shortage: as it stands, the gate as it was",
       Do::Fail,
       &unreachable,
       10'450 * ms,
       {unreachable.text()},
       true},
      {"a repeat after the second, with the count",
       Do::Fail,
       &noFiles,
       11'100 * ms,
       {noFiles.text() + " (and 2 more in 1 s)"},
       false},
      {"turned away again", Do::TurnAway, nullptr, 11'150 * ms, {}, false},
      {"a last repeat", Do::Fail, &noFiles, 11'300 * ms, {}, false},
      {"the shortage ends: nothing due inside the second",
       Do::Look,
       nullptr,
       12'000 * ms,
       {},
       true},
      {"the pending count once the second has passed",
       Do::Look,
       nullptr,
       12'150 * ms,
       {noFiles.text() + " (and 1 more in 1 s)"},
       true},
      {"nothing left", Do::Look, nullptr, 20'000 * ms, {}, true},
  };
  net::FoldedLog log;
  CreationGate gate(log);
  size_t dropped = 0, counted = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<std::string> got;
    switch (step.action) {
      case Do::Fail:
        got = gate.failed(*step.error, step.at);
        dropped += isShortage(*step.error);
        break;
      case Do::TurnAway:
        EXPECT_FALSE(gate.open(step.at));
        got = gate.turnedAway(step.at);
        ++dropped;
        break;
      case Do::Look:
        got = log.due(step.at);
        break;
    }
    EXPECT_EQ(got, step.want);
    EXPECT_EQ(gate.open(step.at + ms), step.openAfter);
    for (const auto& line : got) {
      if (line == unreachable.text()) continue;
      counted += static_cast<size_t>(test::folded(line).count);
    }
  }
  EXPECT_EQ(counted, dropped) << "a dropped datagram is in no line, or in two";
  EXPECT_TRUE(gate.open(20'000 * ms));
  (void)gate.failed(noPorts, 30'000 * ms);
  EXPECT_FALSE(gate.open(30'000 * ms + 99 * ms));
  gate.reopen();
  EXPECT_TRUE(gate.open(30'000 * ms + 1)) << "a sweep that freed room opens it at once";
}

}  // namespace
}  // namespace ferngate::udpproxy
