// A relay run in process by a test, on a thread of its own.
#pragma once

#include <thread>

#include <gtest/gtest.h>

#include "client_peer.hpp"

namespace ferngate::test {

// A relay serving on `listen` (127.0.0.1:0 unless told) on a thread of its
// own, torn down at the end.
class InProcessRelay {
 public:
  // With `keep`, the relay keeps its sessions there as under a service
  // manager; with `kernel`, the kernel's fast path carries its sessions
  // through those maps.
  InProcessRelay(const net::UdpAddr& target, Timing timing,
                 const std::string& listen = "127.0.0.1:0",
                 std::optional<udpproxy::Client::Store> keep = std::nullopt,
                 std::shared_ptr<const net::FastPathMaps> kernel = nullptr) {
    auto made = ClientPeer::make(listen, target.toString(), timing);
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return;
    relay = std::move(*made);
    if (keep) relay->keepSessions(std::move(*keep), {});
    if (kernel) relay->carryInKernel(std::move(kernel));
    auto started = ClientPeer::start(*relay);
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return;  // the test has failed; nothing serves
    serving = std::jthread([this] { ClientPeer::serve(*relay); });
  }
  ~InProcessRelay() {
    if (!relay) return;
    ClientPeer::stop(*relay);
    if (serving.joinable()) serving.join();
  }
  net::UdpAddr addr() const { return ClientPeer::boundAddr(*relay); }
  size_t sweep(int64_t now) { return ClientPeer::sweep(*relay, now); }
  // Idle sessions give way as if `room` were all the room there is.
  size_t reclaim(int64_t now, size_t room) { return ClientPeer::reclaim(*relay, now, room); }
  size_t sessionCount() const { return ClientPeer::sessionCount(*relay); }
  size_t retiredCount() const { return ClientPeer::retiredCount(*relay); }
  // Closes the retired sessions whose time is up at `now`.
  size_t closeRetired(int64_t now) { return ClientPeer::closeRetired(*relay, now); }
  uint64_t sweepCount() const { return ClientPeer::sweepCount(*relay); }
  std::optional<size_t> shardOf(const net::UdpAddr& caddr) const {
    return ClientPeer::shardOf(*relay, caddr);
  }
  std::string metrics() const { return ClientPeer::metrics(*relay); }
  size_t steeredTo(const net::UdpAddr& caddr) const { return ClientPeer::steeredTo(*relay, caddr); }
  // Holds up both threads of shard `i` for as long as it lives.
  std::unique_ptr<ClientPeer::Hold> hold(size_t i) const {
    return std::make_unique<ClientPeer::Hold>(*relay, i);
  }
  // Holds up shard `i`'s answers' thread alone: its sessions' sockets are
  // read by nobody meanwhile.
  std::unique_ptr<ClientPeer::Hold> holdAnswers(size_t i) const {
    return std::make_unique<ClientPeer::Hold>(*relay, i, true);
  }
  udpproxy::Client& client() const { return *relay; }
  std::shared_ptr<udpproxy::Session> find(const net::UdpAddr& caddr) const {
    return ClientPeer::find(*relay, caddr);
  }

 private:
  std::unique_ptr<udpproxy::Client> relay;
  std::jthread serving;
};

}  // namespace ferngate::test
