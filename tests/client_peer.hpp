// The test peer of udpproxy::Client: builds relays with short timings and a
// chosen number of shards, runs and stops them in process, sweeps at a
// chosen time and looks into the tables. The product's interface has none
// of this.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "udpproxy/udpproxy.hpp"

namespace ferngate::test {

struct Timing {
  std::chrono::nanoseconds sweepPeriod = std::chrono::seconds(60);
  std::chrono::nanoseconds idleLimit = std::chrono::seconds(300);
  std::chrono::nanoseconds reclaimFloor = std::chrono::seconds(5);
  std::chrono::nanoseconds retireFor = std::chrono::seconds(20);
  size_t shards = 1;  // 0: one for each usable CPU, as the product has
};

class ClientPeer {
 public:
  using Client = udpproxy::Client;
  using Shard = udpproxy::Shard;

  [[nodiscard]] static net::Result<std::unique_ptr<Client>> make(const std::string& listen,
                                                                 const std::string& target,
                                                                 Timing timing) {
    auto client = timing.shards == 0 ? Client::New(listen, target)
                                     : Client::make(listen, target, timing.shards);
    if (client) {
      (*client)->sweepPeriod = timing.sweepPeriod;
      (*client)->idleLimit = timing.idleLimit;
      (*client)->reclaimFloor = timing.reclaimFloor;
      (*client)->retireFor = timing.retireFor;
    }
    return client;
  }
  [[nodiscard]] static net::Result<void> start(Client& c) { return c.start(); }
  static void serve(Client& c) { c.serve(); }
  static void stop(Client& c) { c.stop(); }
  static size_t sweep(Client& c, int64_t now) {
    size_t n = 0;
    for (const auto& s : c.shards) n += s->sweep(now);
    return n;
  }
  static size_t closeRetired(Client& c, int64_t now) {
    size_t n = 0;
    for (const auto& s : c.shards) n += s->closeRetired(now);
    return n;
  }
  static size_t retiredCount(const Client& c) {
    size_t n = 0;
    for (const auto& s : c.shards) n += s->retiredCount();
    return n;
  }
  static net::UdpAddr boundAddr(const Client& c) { return c.shards.front()->boundAddr(); }
  static uint64_t sweepCount(const Client& c) { return c.sweeps.load(); }
  static size_t shardCount(const Client& c) { return c.shards.size(); }
  // Reclaims in every shard as if `room` were each one's room.
  static size_t reclaim(Client& c, int64_t now, size_t room) {
    size_t n = 0;
    for (const auto& s : c.shards) {
      s->room = room;
      n += s->reclaimIdle(now, udpproxy::reclaimBatch(room));
    }
    return n;
  }
  static size_t sessionCount(const Client& c) {
    size_t n = 0;
    for (const auto& s : c.shards) n += s->sessionCount();
    return n;
  }
  // The shard that holds `caddr`'s session, or nothing.
  static std::optional<size_t> shardOf(const Client& c, const net::UdpAddr& caddr) {
    for (size_t i = 0; i < c.shards.size(); ++i) {
      net::ReadLock lock(c.shards[i]->mutex);
      if (c.shards[i]->sessions.contains(udpproxy::SessionKey::of(caddr))) return i;
    }
    return std::nullopt;
  }
  static std::string metrics(const Client& c) { return c.Metrics(); }
  static std::shared_ptr<udpproxy::Session> find(const Client& c, const net::UdpAddr& caddr) {
    for (const auto& s : c.shards) {
      net::ReadLock lock(s->mutex);
      if (auto it = s->sessions.find(udpproxy::SessionKey::of(caddr)); it != s->sessions.end()) {
        return it->second;
      }
    }
    return nullptr;
  }
};

}  // namespace ferngate::test
