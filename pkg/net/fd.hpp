// UniqueFd owns one file descriptor and closes it on destruction. It is
// move-only; -1 is the empty value. Nothing else in the program calls close().
#pragma once

#include <unistd.h>

#include <cstddef>
#include <utility>

#include "net/error.hpp"

namespace ferngate::net {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int owned) : fd(owned) {}
  UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }

  // Gives up ownership: returns the descriptor, which the caller (or
  // whoever it hands it to) must close.
  int release() { return std::exchange(fd, -1); }

  void reset(int newFd = -1) {
    if (fd >= 0) ::close(fd);
    fd = newFd;
  }

 private:
  int fd = -1;
};

// Grows the process's descriptor table so that every descriptor number below
// `count` (or below RLIMIT_NOFILE, if that is smaller) fits in it, by a
// duplicate of `any`, an open descriptor, made at the top and closed again.
// The kernel never shrinks the table. Growing it while the process has more
// than one thread waits for an RCU grace period (8 to 24 ms were measured on
// a VM), and meanwhile every thread that opens a descriptor waits too: made
// once at start, no new session pays that, nor holds up the rest.
Result<void> reserveDescriptors(int any, size_t count);

}  // namespace ferngate::net
