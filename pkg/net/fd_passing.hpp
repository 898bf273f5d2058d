// Descriptors sent as SCM_RIGHTS messages over a pair of connected AF_UNIX
// datagram sockets. A descriptor queued in such a message stays open, with
// whatever it refers to, for as long as the message is queued, also after
// the sender has closed its own copy or ended: a pair held by someone else
// (a service manager's file-descriptor store) carries sockets across the
// life of a process.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "net/error.hpp"
#include "net/fd.hpp"

namespace ferngate::net {

// The most descriptors one message can carry (the kernel's SCM_MAX_FD).
inline constexpr size_t kMaxPassedFds = 253;

// Two connected AF_UNIX datagram sockets, neither waiting: what is sent on
// `in` queues at `out`. Within a pair the kernel bounds the queue by the
// sender's send buffer alone, which is asked to be as large as
// net.core.wmem_max lets it (twice the default at default settings): about
// 550 messages, whatever their descriptors, when each carries a few bytes.
struct DatagramPair {
  UniqueFd in;
  UniqueFd out;
};
[[nodiscard]] Result<DatagramPair> datagramPair();

// Sends `data` and `fds` (at most kMaxPassedFds) on `sock` as one message,
// never waiting: EAGAIN when the queue is full. "sendmsg: ..." on failure.
[[nodiscard]] Result<void> sendFds(int sock, std::span<const std::byte> data,
                                   std::span<const int> fds);

// A message read from the head of the queue.
struct PassedMessage {
  size_t bytes = 0;           // of data stored
  std::vector<UniqueFd> fds;  // copies of the descriptors it carries, close-on-exec
  bool cut = false;           // data or descriptors did not all fit
};
// Copies the message at the head of `sock`'s queue, leaving it queued:
// nothing when the queue is empty. Its descriptors are new copies in this
// process; "recvmsg: ..." on failure.
[[nodiscard]] Result<std::optional<PassedMessage>> peekFds(int sock, std::span<std::byte> data);
// Removes the message at the head of the queue, releasing its descriptors
// without ever opening them in this process. Returns whether one was there.
[[nodiscard]] Result<bool> dropHead(int sock);

}  // namespace ferngate::net
