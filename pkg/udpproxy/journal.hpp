// Where a shard keeps its sessions' sockets for the next process: in two
// queues of SCM_RIGHTS messages (DatagramPairs) that a service manager holds
// across a restart or a crash. A socket queued there stays open, with its
// local port and whatever the target sent it meanwhile, and the next process
// takes it back with the SessionBook entry of its port.
//
// New sessions are written at once, a message each, to the `recent` queue,
// before their first datagram goes up; once that holds kMergeAt messages they are
// moved into full messages (kMaxPassedFds sockets each) on the `base` queue,
// so the queues stay a few hundred messages long for any room. A session
// closed for good leaves with a rewrite of the base, once a tick. Every
// rewrite writes the new copies before it drops the old ones, so that a
// crash at any moment leaves each session queued at least once; a socket
// queued twice is one socket, and the next process keeps it once.
//
// All of it is the shard's own: only the shard's thread calls a Journal,
// and only it reads the sessions' journal fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "net/fd_passing.hpp"
#include "udpproxy/session.hpp"

namespace ferngate::udpproxy {

// The one byte of data of each message.
inline constexpr std::byte kSocketsTag{'S'};

class Journal {
 public:
  // Recent messages that make the recent queue move into the base.
  static constexpr size_t kMergeAt = 64;

  Journal(net::DatagramPair base, net::DatagramPair recent);

  // Queues `session` for the next flush().
  void add(std::shared_ptr<Session> session);
  // Writes the sessions added since the last flush. Returns the sessions
  // that left the queues for good, closed: their ports are free once the
  // caller lets go of them.
  [[nodiscard]] std::vector<std::shared_ptr<Session>> flush();
  // Rewrites both queues without the sessions closed since they were
  // written, the recent one into the base; returns those, as flush() does.
  [[nodiscard]] std::vector<std::shared_ptr<Session>> compact();
  // Whether a write found a queue full since the last call: some sessions
  // may not be kept across a restart.
  bool takeFull() { return std::exchange(full, false); }

 private:
  struct Queue {
    net::DatagramPair pair;
    std::deque<std::vector<std::shared_ptr<Session>>> batches;  // as queued, oldest first
  };
  // Writes `sessions` to `queue`, kMaxPassedFds a message; false when the
  // queue is full (the sessions of the messages written stay written).
  bool write(Queue& queue, std::span<const std::shared_ptr<Session>> sessions);
  // Moves the sessions of `from`'s first `count` messages but the closed ones,
  // and then the pending ones, into full messages on `to` and what is left
  // into one message on `rest`, dropping the messages moved from.
  void move(Queue& from, size_t count, Queue& to, Queue& rest,
            std::vector<std::shared_ptr<Session>>& gone);
  // Drops `from`'s first message, whose sessions all have other copies.
  bool dropFirst(Queue& from, std::vector<std::shared_ptr<Session>>& gone);

  Queue base;
  Queue recent;
  std::vector<std::shared_ptr<Session>> pending;
  uint64_t passes = 0;  // rewrites begun, which mark the sessions they carry
  bool full = false;
};

}  // namespace ferngate::udpproxy
