// The metrics endpoint under pressure: clients that trickle their requests
// cannot keep a scrape out, sessions that take every descriptor they may
// leave the endpoint its own, and the kernel's drops at the listening
// sockets show at the next scrape, not at the next datagram.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "net/http_endpoint.hpp"
#include "support.hpp"

namespace ferngate::test {
namespace {

// 2,000 connections from 40 addresses, each trickling a byte of its
// request head now and then: ten scrapes in a row are answered all the
// same, each as the endpoint's oldest headless connections give way.
TEST(EndpointTest, TricklingClientsCannotKeepAScrapeOut) {
  ASSERT_TRUE(raiseOwnDescriptorLimit());
  auto endpoint =
      net::HttpEndpoint::start(literal("127.0.0.1:0"), [] { return std::string("up 1\n"); });
  ASSERT_TRUE(endpoint) << endpoint.error().text();
  const uint16_t port = (*endpoint)->localAddr().port();
  std::vector<net::UniqueFd> slow;
  for (int i = 0; i < 2000; ++i) {
    net::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const net::UdpAddr from = literal("127.0.0." + std::to_string(10 + i % 40) + ":0");
    ASSERT_EQ(::bind(fd.get(), from.sockaddrPtr(), from.sockaddrLen()), 0);
    const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(port));
    (void)::connect(fd.get(), to.sockaddrPtr(), to.sockaddrLen());  // completes in the background
    slow.push_back(std::move(fd));
  }
  std::atomic<bool> trickling{true};
  std::jthread trickle([&] {
    while (trickling.load()) {
      for (auto& fd : slow) (void)!::send(fd.get(), "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(1s);
    }
  });
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string reply = scrape(port, 15s);
    answered += reply.find("200 OK") != std::string::npos && reply.ends_with("up 1\n");
  }
  trickling = false;
  EXPECT_EQ(answered, 10) << "scrapes answered while slow clients trickled";
}

// With RLIMIT_NOFILE 1,024 and 1,100 clients, the sessions stop at the
// relay's room: the scrape is answered, and the room is what it says.
TEST(EndpointTest, AScrapeIsAnsweredWhenSessionsTakeAllTheyMay) {
  ASSERT_TRUE(raiseOwnDescriptorLimit());
  EchoTarget target;
  const uint16_t metricsPort = freePort();
  auto relay = startRelay("127.0.0.1", target.addr(), {.nofile = 1024},
                          {{"FERNGATE_METRICS", "127.0.0.1:" + std::to_string(metricsPort)}});
  const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(relay.port));
  std::vector<std::unique_ptr<UdpPeer>> clients;
  for (int i = 0; i < 1100; ++i) {
    clients.push_back(std::make_unique<UdpPeer>("127.0.0." + std::to_string(2 + i / 500)));
    clients.back()->sendTo(to, "hello");
    if (i % 50 == 49) {
      ASSERT_TRUE(eventually([&] { return receiveQueued(relay.port).value_or(0) == 0; }));
    }
  }
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = scrape(metricsPort);
    return metricSample(text, R"(ferngate_sessions_created_total)") > 0 &&
           metricSample(text, R"(ferngate_session_failures_total{cause="descriptors"})") > 0;
  })) << text;
  const int64_t room = metricSample(text, "ferngate_sessions_room");
  EXPECT_GT(room, 0);
  EXPECT_LT(room, 1024);
  EXPECT_EQ(metricSample(text, "ferngate_sessions_active"), room) << text;
  // And again: the endpoint goes on answering while the room stays full.
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(scrape(metricsPort).find("200 OK"), std::string::npos) << "scrape " << i;
  }
}

// A burst at a relay that is stopped (SIGSTOP) overflows its listening
// queues; once it runs again, the next scrape shows every drop the kernel
// counted, with no datagram after the burst to carry the count.
TEST(EndpointTest, ListenDropsShowAtTheNextScrape) {
  EchoTarget target;
  const uint16_t metricsPort = freePort();
  // One shard, so one listening queue has to fill, whatever the host's
  // CPUs and its net.core.rmem_max.
  auto relay = startRelay("127.0.0.1", target.addr(), {.cpus = {allowedCpus().front()}},
                          {{"FERNGATE_METRICS", "127.0.0.1:" + std::to_string(metricsPort)}});
  const net::UdpAddr to = literal("127.0.0.1:" + std::to_string(relay.port));
  ASSERT_EQ(::kill(relay.process->pid(), SIGSTOP), 0);
  std::vector<std::unique_ptr<UdpPeer>> clients;
  for (int i = 0; i < 64; ++i) clients.push_back(std::make_unique<UdpPeer>());
  // Until the queue has dropped some, or a bound in time: the drops are read
  // from /proc/net/udp, slow on a host with many sockets, so only now and
  // then.
  const std::string payload(512, 'x');
  EXPECT_TRUE(eventually(
      [&] {
        for (int round = 0; round < 64; ++round) {
          for (auto& c : clients) c->sendTo(to, payload);
        }
        return kernelDropsAt(relay.port) > 0;
      },
      60s));
  const uint64_t drops = kernelDropsAt(relay.port);
  ASSERT_GT(drops, 0u) << "the listening queues never overflowed";
  ASSERT_EQ(::kill(relay.process->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return receiveQueued(relay.port).value_or(0) == 0; }));
  const std::string text = scrape(metricsPort);
  EXPECT_EQ(metricSample(text, R"(ferngate_datagrams_dropped_total{reason="listen_queue_full"})"),
            static_cast<int64_t>(drops))
      << text;
}

}  // namespace
}  // namespace ferngate::test
