#include "udpproxy/carrier.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "net/clock.hpp"

namespace ferngate::udpproxy {

Carrier::Carrier(std::shared_ptr<const net::FastPathMaps> maps, const net::UdpAddr& bound,
                 UpStats& stats)
    : maps(std::move(maps)), bound(bound), stats(stats) {}

void Carrier::enter(const std::shared_ptr<Session>& session, uint32_t arrivedOn) {
  if (!maps) return;
  switch (
      maps->add(session->caddr, localOf(*session), session->serverConn.localAddr(), arrivedOn)) {
    case net::FastPathMaps::Added::Carried:
      session->carried = true;
      session->answersCarried.store(true, std::memory_order_release);
      break;
    case net::FastPathMaps::Added::NotCarried:
      break;
    case net::FastPathMaps::Added::Full:
      stats.kernelFull.add();
      stats.log.log("fast path", full, net::monotonicNow());
      break;
  }
}

void Carrier::noteSentUp(const std::shared_ptr<Session>& session, int64_t stamp) {
  session->releaseStamp = stamp;
  if (std::exchange(session->heldBack, true)) return;
  held.push_back(session);
}

void Carrier::release() {
  for (const auto& session : held) {
    session->heldBack = false;
    if (!session->carried) continue;  // left meanwhile
    maps->released(session->caddr, localOf(*session), session->releaseStamp);
  }
  held.clear();
}

void Carrier::leave(Session& session) {
  if (!std::exchange(session.carried, false)) return;
  session.answersCarried.store(false, std::memory_order_release);
  see(session);
  maps->remove(session.caddr, localOf(session), session.serverConn.localAddr());
}

void Carrier::see(Session& session) const {
  const auto seen = maps->seen(session.caddr, localOf(session), session.serverConn.localAddr());
  session.carriedSoFar(std::max(seen.upAt, seen.downAt), seen.up, seen.down);
}

void Carrier::tick(int64_t now) {
  if (!maps) return;
  maps->renew(now + net::kFastPathLease);
  if (!held.empty()) release();
}

}  // namespace ferngate::udpproxy
