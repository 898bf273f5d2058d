// The test peer of udpproxy::Client: builds relays with short timings, runs
// and stops them in process, sweeps at a chosen time and looks into the
// table. The product's interface has none of this.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "udpproxy/udpproxy.hpp"

namespace ferngate::test {

struct Timing {
  std::chrono::nanoseconds sweepPeriod = std::chrono::seconds(60);
  std::chrono::nanoseconds idleLimit = std::chrono::seconds(300);
};

class ClientPeer {
 public:
  using Client = udpproxy::Client;

  static net::Result<std::unique_ptr<Client>> make(const std::string& listen,
                                                   const std::string& target, Timing timing) {
    auto client = Client::New(listen, target);
    if (client) {
      (*client)->sweepPeriod = timing.sweepPeriod;
      (*client)->idleLimit = timing.idleLimit;
    }
    return client;
  }
  static net::Result<void> start(Client& c) { return c.start(); }
  static void serve(Client& c) { c.serve(); }
  static void stop(Client& c) { c.stop(); }
  static size_t sweep(Client& c, int64_t now) { return c.sweepSessions(now); }
  static net::UdpAddr boundAddr(const Client& c) { return c.proxyConn->localAddr(); }
  static size_t sessionCount(const Client& c) {
    net::ReadLock lock(c.mutex);
    return c.sessions.size();
  }
  static std::shared_ptr<udpproxy::Session> find(const Client& c, std::string_view key) {
    net::ReadLock lock(c.mutex);
    auto it = c.sessions.find(key);
    return it == c.sessions.end() ? nullptr : it->second;
  }
};

// A relay serving on 127.0.0.1:0 on a thread of its own, torn down at the end.
class InProcessRelay {
 public:
  InProcessRelay(const net::UdpAddr& target, Timing timing) {
    auto made = ClientPeer::make("127.0.0.1:0", target.toString(), timing);
    EXPECT_TRUE(made) << made.error().text;
    if (!made) return;
    relay = std::move(*made);
    auto started = ClientPeer::start(*relay);
    EXPECT_TRUE(started) << started.error().text;
    serving = std::jthread([this] { ClientPeer::serve(*relay); });
  }
  ~InProcessRelay() {
    if (!relay) return;
    ClientPeer::stop(*relay);
    serving.join();
  }
  net::UdpAddr addr() const { return ClientPeer::boundAddr(*relay); }
  size_t sweep(int64_t now) { return ClientPeer::sweep(*relay, now); }
  size_t sessionCount() const { return ClientPeer::sessionCount(*relay); }
  std::shared_ptr<udpproxy::Session> find(std::string_view key) const {
    return ClientPeer::find(*relay, key);
  }

 private:
  std::unique_ptr<udpproxy::Client> relay;
  std::jthread serving;
};

}  // namespace ferngate::test
