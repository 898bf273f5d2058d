// Where a shard keeps its sessions' sockets for the next process: in two
// queues of SCM_RIGHTS messages (DatagramPairs) that a service manager holds
// across a restart or a crash. A socket queued there stays open, with its
// local port and whatever the target sent it meanwhile, and the next process
// takes it back with the SessionBook entry of its port.
//
// New sockets are written at once, a message each, to the `recent` queue;
// once that holds kMergeAt messages they are moved into full messages
// (kMaxPassedFds sockets each) on the `base` queue, so the queues stay a few
// hundred messages long for any room. A socket closed for good leaves with a
// rewrite of the base, once a tick. Every rewrite writes the new copies
// before it drops the old ones, so that a crash at any moment, and a write
// that fails at any point, leaves each open socket queued at least once; a
// socket queued twice is one socket, and the next process keeps it once.
// A socket leaves the journal ("gone") only with its last copy.
//
// The journal deals in sockets and their ports, not in sessions; only the
// thread of the shard that owns it calls it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "net/addr.hpp"
#include "net/error.hpp"
#include "net/fd_passing.hpp"

namespace ferngate::udpproxy {

// The first byte of each message's data; the two after it are the number
// of sockets it carries (little-endian), so that a reader that could not
// take them all knows how many it missed. Messages of earlier builds
// carry the tag alone.
inline constexpr std::byte kSocketsTag{'S'};
inline constexpr size_t kSocketsData = 3;
// The data of a message of `count` sockets.
inline std::array<std::byte, kSocketsData> socketsData(size_t count) {
  return {kSocketsTag, static_cast<std::byte>(count & 0xff), static_cast<std::byte>(count >> 8)};
}
// How many sockets a message with `data` (`bytes` of it read) says it
// carries; nothing where it does not say.
inline std::optional<size_t> socketsCarried(std::span<const std::byte> data, size_t bytes) {
  if (bytes < kSocketsData || data.size() < kSocketsData || data[0] != kSocketsTag) return {};
  return std::to_integer<size_t>(data[1]) | std::to_integer<size_t>(data[2]) << 8;
}

// A socket in the journal.
struct KeptSocket {
  int fd;              // open until `closed`, by whoever holds the socket
  uint16_t port;       // its local port, which names its book entry
  net::UdpAddr caddr;  // the client that entry names
  bool closed = false;
  // The journal's own: the messages queued with the socket, and the last
  // rewrite that carried it.
  uint32_t copies = 0;
  uint64_t pass = 0;
};

// The system calls a journal and a take-back make, as net::sendFds,
// net::dropHead and net::peekFds.
struct JournalIo {
  std::function<net::Result<void>(int, std::span<const std::byte>, std::span<const int>)> send =
      net::sendFds;
  std::function<net::Result<bool>(int)> drop = net::dropHead;
  std::function<net::Result<std::optional<net::PassedMessage>>(int, std::span<std::byte>)> peek =
      net::peekFds;
};

class Journal {
 public:
  // Recent messages that make the recent queue move into the base.
  static constexpr size_t kMergeAt = 64;
  // The most sockets a rewrite has queued twice at any moment: the
  // messages it has written and not yet dropped the old copies of. Every
  // copy counts against the descriptors the kernel lets a user have in
  // flight.
  static constexpr size_t kMostExtraCopies = 2 * net::kMaxPassedFds;

  Journal(net::DatagramPair base, net::DatagramPair recent, JournalIo io = {});

  // Queues `socket` with the next flush().
  void add(std::shared_ptr<KeptSocket> socket);
  // Writes the sockets added since the last flush. Returns the sockets that
  // left the queues for good: closed, and no copy queued any more.
  [[nodiscard]] std::vector<std::shared_ptr<KeptSocket>> flush();
  // Rewrites both queues without the sockets closed since they were
  // written, the recent one into the base; returns those, as flush() does.
  [[nodiscard]] std::vector<std::shared_ptr<KeptSocket>> compact();
  // Whether a write failed since the last call (a queue was full, or the
  // kernel's cap on descriptors in flight was reached): the sockets not
  // written yet are written with the next flush or compact.
  bool takeFull() { return std::exchange(full, false); }
  // Sockets added and not yet written.
  size_t unwritten() const { return pending.size(); }
  // Whether the last compact() wrote all it had to: where a write failed,
  // some closed sockets stay queued until the next one.
  bool compactedWhole() const { return !failed; }

 private:
  struct Queue {
    net::DatagramPair pair;
    std::deque<std::vector<std::shared_ptr<KeptSocket>>> batches;  // as queued, oldest first
  };
  // Writes `sockets` to `queue`, kMaxPassedFds a message; false when a
  // write fails (the messages written stay written).
  bool write(Queue& queue, std::span<const std::shared_ptr<KeptSocket>> sockets);
  // Moves the sockets of `from`'s first `count` messages but the closed
  // ones, and then the pending ones, into full messages on `to` and what is
  // left into one message on `rest`, dropping the messages moved from.
  void move(Queue& from, size_t count, Queue& to, Queue& rest,
            std::vector<std::shared_ptr<KeptSocket>>& gone);
  // Drops `from`'s first message, whose sockets all have other copies or
  // are closed.
  bool dropFirst(Queue& from, std::vector<std::shared_ptr<KeptSocket>>& gone);

  Queue base;
  Queue recent;
  JournalIo io;
  std::vector<std::shared_ptr<KeptSocket>> pending;
  uint64_t passes = 0;  // rewrites begun, which mark the sockets they carry
  bool full = false;
  bool failed = false;  // a write failed since the last compact() began
};

}  // namespace ferngate::udpproxy
