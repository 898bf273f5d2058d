// The relay with short sweep timings, for tests that need sweeps out of
// process: FERNGATE_TEST_SWEEP_MS, FERNGATE_TEST_IDLE_MS and (optional)
// FERNGATE_TEST_FLOOR_MS, the time within which a session never gives way, and
// FERNGATE_TEST_RETIRE_MS (optional), how long a removed session keeps
// its port, and FERNGATE_TEST_SHARDS set them, the product's variables the rest (but the
// metrics), and it
// logs as the relay does.
#include <cstdlib>
#include <string>

#include "client_peer.hpp"
#include "net/log.hpp"

int main() {
  using namespace ferngate;
  auto ms = [](const char* name) {
    const char* v = std::getenv(name);
    return std::chrono::milliseconds(v ? std::atoi(v) : 0);
  };
  const char* shards = std::getenv("FERNGATE_TEST_SHARDS");  // 0 or none: as the product
  const char* port = std::getenv("FERNGATE_PORT");
  const char* target = std::getenv("FERNGATE_TARGET");
  if (port == nullptr || target == nullptr) net::logFatal("FERNGATE_PORT and FERNGATE_TARGET");
  auto client = test::ClientPeer::make(
      port, target,
      {.sweepPeriod = ms("FERNGATE_TEST_SWEEP_MS"),
       .idleLimit = ms("FERNGATE_TEST_IDLE_MS"),
       .reclaimFloor = std::getenv("FERNGATE_TEST_FLOOR_MS") ? ms("FERNGATE_TEST_FLOOR_MS")
                                                             : std::chrono::seconds(5),
       .retireFor = std::getenv("FERNGATE_TEST_RETIRE_MS") ? ms("FERNGATE_TEST_RETIRE_MS")
                                                           : std::chrono::seconds(20),
       .shards = static_cast<size_t>(std::atoi(shards ? shards : "0"))});
  if (!client) net::logFatal(client.error().text());
  const char* shown = std::getenv("FERNGATE_CLIENT_ADDRESS");
  auto mode = udpproxy::parseClientAddress(shown ? shown : "");
  if (!mode) net::logFatal(mode.error().text());
  (*client)->showClients(*mode);
  net::logLine("ferngate initialized");
  if (auto started = test::ClientPeer::start(**client); !started) {
    net::logFatal(started.error().text());
  }
  test::ClientPeer::serve(**client);
}
