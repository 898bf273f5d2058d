/*
 * Logs the target's changes of state, each line written by the one thread whose exchange flipped
 * `refusing`.
 */
#include "udpproxy/target_health.hpp"

#include <cerrno>

#include "net/format.hpp"
#include "net/log.hpp"
#include "net/udp.hpp"

namespace ferngate::udpproxy {

// `refusals` covers only the spell just ended: 450 in total now, 300 at the last return, gives
// 150.
void TargetHealth::back(uint64_t refusals) const {
  net::logLine(net::socketError("read", nullptr, &raddr,
                                "the target answers again, after " + net::withCommas(refusals) +
                                    (refusals == 1 ? " refusal" : " refusals"))
                   .text());
}

void TargetHealth::stopped() const {
  // The errno is a constant because refused() passes none on.
  net::logLine(net::socketError("read", nullptr, &raddr,
                                "the target refuses: " + net::errnoMessage(ECONNREFUSED))
                   .text());
}

}  // namespace ferngate::udpproxy
