// UniqueFd owns one file descriptor and closes it on destruction. It is
// move-only; -1 is the empty value. Nothing else in the program calls close().
#pragma once

#include <unistd.h>

#include <utility>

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

}  // namespace ferngate::net
