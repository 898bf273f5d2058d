// The test peer of udpproxy::Client: builds relays with short timings, runs
// and stops them in process, sweeps at a chosen time and looks into the
// table. The product's interface has none of this.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "udpproxy/udpproxy.hpp"

namespace ferngate::test {

struct Timing {
  std::chrono::nanoseconds sweepPeriod = std::chrono::seconds(60);
  std::chrono::nanoseconds idleLimit = std::chrono::seconds(300);
  std::chrono::nanoseconds reclaimFloor = std::chrono::seconds(5);
};

class ClientPeer {
 public:
  using Client = udpproxy::Client;

  [[nodiscard]] static net::Result<std::unique_ptr<Client>> make(const std::string& listen,
                                                                 const std::string& target,
                                                                 Timing timing) {
    auto client = Client::New(listen, target);
    if (client) {
      (*client)->sweepPeriod = timing.sweepPeriod;
      (*client)->idleLimit = timing.idleLimit;
      (*client)->reclaimFloor = timing.reclaimFloor;
    }
    return client;
  }
  [[nodiscard]] static net::Result<void> start(Client& c) { return c.start(); }
  static void serve(Client& c) { c.serve(); }
  static void stop(Client& c) { c.stop(); }
  static size_t sweep(Client& c, int64_t now) { return c.sweepSessions(now); }
  static net::UdpAddr boundAddr(const Client& c) { return c.proxyConn->localAddr(); }
  static uint64_t sweepCount(const Client& c) { return c.sweeps.load(); }
  static size_t reclaim(Client& c, int64_t now, size_t room) {
    c.room = room;
    return c.reclaimIdle(now);
  }
  static size_t sessionCount(const Client& c) {
    net::ReadLock lock(c.mutex);
    return c.sessions.size();
  }
  static std::shared_ptr<udpproxy::Session> find(const Client& c, const net::UdpAddr& caddr) {
    net::ReadLock lock(c.mutex);
    auto it = c.sessions.find(udpproxy::SessionKey::of(caddr));
    return it == c.sessions.end() ? nullptr : it->second;
  }
};

}  // namespace ferngate::test
