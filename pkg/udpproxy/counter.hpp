// A count that one thread writes and any thread reads: a plain load and
// store rather than a locked read-modify-write, so counting costs the
// datagram path no contention; a scrape reads every block and sums.
#pragma once

#include <atomic>
#include <cstdint>

namespace ferngate::udpproxy {

class Counter {
 public:
  void add(uint64_t n = 1) {
    value.store(value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  void set(uint64_t n) { value.store(n, std::memory_order_relaxed); }
  uint64_t get() const { return value.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value{0};
};

}  // namespace ferngate::udpproxy
