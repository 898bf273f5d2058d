// The test peer of udpproxy::Client: builds relays with short timings and a
// chosen number of shards, runs and stops them in process, sweeps at a
// chosen time and looks into the tables, each on its shard's own thread.
// The product's interface has none of this.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "net/wakeup.hpp"
#include "udpproxy/udpproxy.hpp"

namespace ferngate::test {

struct Timing {
  std::chrono::nanoseconds sweepPeriod = std::chrono::seconds(60);
  std::chrono::nanoseconds idleLimit = std::chrono::seconds(300);
  std::chrono::nanoseconds reclaimFloor = std::chrono::seconds(5);
  std::chrono::nanoseconds answeredFloor = std::chrono::seconds(1);
  std::chrono::nanoseconds heardFloor = std::chrono::seconds(60);
  std::chrono::nanoseconds retireFor = std::chrono::seconds(20);
  std::chrono::nanoseconds retireAnsweredFor = std::chrono::seconds(1);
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
      (*client)->answeredFloor = timing.answeredFloor;
      (*client)->heardFloor = timing.heardFloor;
      (*client)->retireFor = timing.retireFor;
      (*client)->retireAnsweredFor = timing.retireAnsweredFor;
    }
    return client;
  }
  [[nodiscard]] static net::Result<void> start(Client& c) { return c.start(); }
  static void serve(Client& c) { c.serve(); }
  static void stop(Client& c) { c.stop(); }

  // Runs `work` once on the thread of reader `reader` of a serving relay,
  // as soon as that thread is free, without waiting for it.
  static void post(const Client& c, size_t reader, std::function<void()> work) {
    struct Call : net::Pollable {
      Call(net::Wakeup wake, std::function<void()> work)
          : wake(std::move(wake)), work(std::move(work)) {}
      bool onReadable(size_t) override {
        work();
        return false;
      }
      net::Wakeup wake;
      std::function<void()> work;
    };
    auto wake = net::Wakeup::make();
    ASSERT_TRUE(wake) << wake.error().text();
    auto call = std::make_shared<Call>(std::move(*wake), std::move(work));
    auto added = c.poller->add(reader, call->wake.fd(), call);
    ASSERT_TRUE(added) << added.error().text();
    call->wake.notify();
  }

  // Runs `work` on the thread of shard `i` of a serving relay, as the shard
  // runs its own work, and returns what it returned.
  template <class Work>
  static auto onShard(const Client& c, size_t i, Work work) -> decltype(work(*c.shards[i])) {
    // Held by the call as well, so it outlives the setting of its value.
    auto done = std::make_shared<std::promise<decltype(work(*c.shards[i]))>>();
    auto result = done->get_future();
    Shard& shard = *c.shards[i];
    post(c, i, [done, &work, &shard] { done->set_value(work(shard)); });
    return result.get();
  }
  // The same on every shard in turn, summing what each returns.
  template <class Work>
  static size_t onEveryShard(const Client& c, Work work) {
    size_t n = 0;
    for (size_t i = 0; i < c.shards.size(); ++i) n += onShard(c, i, work);
    return n;
  }

  // Holds up both threads of shard `i` (the shard's and its answers') from
  // construction until destruction, as a shard whose threads are busy
  // elsewhere would be held up.
  class Hold {
   public:
    // Both of shard `i`'s threads, or with `answersOnly` its answers'
    // thread alone.
    Hold(const Client& c, size_t i, bool answersOnly = false) {
      for (size_t reader : {i, c.shards.size() + i}) {
        if (answersOnly && reader == i) continue;
        auto entered = std::make_shared<std::promise<void>>();
        auto in = entered->get_future();
        post(c, reader, [entered, until = released] {
          entered->set_value();
          until.wait();
        });
        in.wait();
      }
    }
    ~Hold() { release.set_value(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  // The shard that the kernel hands `caddr`'s datagrams to.
  static size_t steeredTo(const Client& c, const net::UdpAddr& caddr) {
    return net::steer(c.steering, caddr, static_cast<uint32_t>(c.shards.size()));
  }

  // A whole sweep pass at `now` on every shard.
  static size_t sweep(Client& c, int64_t now) {
    return onEveryShard(c, [now](Shard& s) {
      s.passBucket = 0;
      return s.sweep(now, SIZE_MAX);
    });
  }
  static size_t closeRetired(Client& c, int64_t now) {
    return onEveryShard(c, [now](Shard& s) { return s.closeRetired(now); });
  }
  static size_t retiredCount(const Client& c) {
    size_t n = 0;
    for (const auto& s : c.shards) n += s->retiredCount();
    return n;
  }
  static net::UdpAddr boundAddr(const Client& c) { return c.shards.front()->boundAddr(); }
  // Sweep passes begun, on every shard.
  static uint64_t sweepCount(const Client& c) {
    return onEveryShard(c, [](Shard& s) { return s.passes; });
  }
  static size_t shardCount(const Client& c) { return c.shards.size(); }
  // Reclaims in every shard as if `room` were each one's room.
  static size_t reclaim(Client& c, int64_t now, size_t room) {
    return onEveryShard(c, [now, room](Shard& s) {
      s.room = room;
      return s.reclaimIdle(now, udpproxy::reclaimBatch(room));
    });
  }
  static size_t sessionCount(const Client& c) {
    size_t n = 0;
    for (const auto& s : c.shards) n += s->sessionCount();
    return n;
  }
  // The shard that holds `caddr`'s session, or nothing.
  static std::optional<size_t> shardOf(const Client& c, const net::UdpAddr& caddr) {
    for (size_t i = 0; i < c.shards.size(); ++i) {
      if (onShard(c, i,
                  [&](Shard& s) { return s.sessions.contains(udpproxy::SessionKey::of(caddr)); })) {
        return i;
      }
    }
    return std::nullopt;
  }
  static std::string metrics(const Client& c) { return c.Metrics(); }
  static std::shared_ptr<udpproxy::Session> find(const Client& c, const net::UdpAddr& caddr) {
    for (size_t i = 0; i < c.shards.size(); ++i) {
      auto found = onShard(c, i, [&](Shard& s) -> std::shared_ptr<udpproxy::Session> {
        auto it = s.sessions.find(udpproxy::SessionKey::of(caddr));
        return it == s.sessions.end() ? nullptr : it->second;
      });
      if (found) return found;
    }
    return nullptr;
  }
};

}  // namespace ferngate::test
