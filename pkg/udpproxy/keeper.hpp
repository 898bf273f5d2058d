// What a shard does to keep its sessions for the next process, in one
// place: its Journal (the sockets, queued where a service manager holds
// them), its share of the SessionBook (the entry of each socket's port)
// and the room that comes back once a socket has left both. A shard has a
// Keeper only where a service manager keeps what it is given; the shard
// calls it at the few points where a session begins, is retired, closes or
// comes back from an earlier process, all on the shard's thread.
//
// What holds at every moment, a crash included:
// - A session's socket is queued before its first datagram goes up
//   (opened() writes it): once the target has seen the port, the next
//   process has the socket.
// - A rewrite of the queues writes the new copies of a message's sockets
//   before it drops the old one, and the take-back queues a message's
//   sockets anew before the old message goes: every open socket is queued
//   at least once.
// - A socket's book entry and its share of the room come back only with its
//   last queued copy: until then the next process could still take it, and
//   the kernel counts it.
// - An entry says "retired" from the moment its session leaves the table
//   until its socket closes, with the time it closes, and a retired session
//   taken back stays retired until that time: its port never serves a
//   client again, and a late answer to it is dropped.
// - A socket queued counts against the descriptors the kernel lets the
//   relay's user have in flight (RLIMIT_NOFILE, without privileges): the
//   queued copies are the sessions, and at most Journal::kMostExtraCopies
//   more for each shard while it rewrites, and a message more while the
//   sessions come back. The room leaves that much free (RoomLimit).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "udpproxy/journal.hpp"
#include "udpproxy/room.hpp"
#include "udpproxy/session.hpp"
#include "udpproxy/session_book.hpp"

namespace ferngate::udpproxy {

class Keeper {
 public:
  Keeper(Journal journal, std::shared_ptr<SessionBook> book, std::shared_ptr<RoomCount> room);

  // A new session: its entry is written and its socket queued before this
  // returns, so before its first datagram goes up (where the queue takes
  // it: where it does not, the session serves all the same, the next
  // flush writes it, and tick() says once that sessions may be lost).
  void opened(Session& session);
  // A session an earlier process kept, filed as `entry` says (serving, or
  // retired until entry.until): the entry is written now, the socket queued
  // with the next flush().
  void adopted(Session& session, const SessionBook::Entry& entry);
  // A kept socket of `port` for `caddr` that no shard took (it is closed):
  // its entry is freed.
  void notTaken(uint16_t port, const net::UdpAddr& caddr);
  // `session` left the table: its entry says retired, until `until`.
  void retired(const Session& session, int64_t until);
  // `session` closed for good: its socket leaves the queues with their next
  // rewrite, and its entry and room come back then. False for a session
  // that was never kept (a port held for the last run's answers): its room
  // is the caller's to give back.
  bool closed(Session& session);
  // Writes what came since the last flush: a batch of sessions taken back,
  // before the message that brought them is dropped. Whether all of it is
  // queued now; what is not is written with the next flush.
  bool flush();
  // The shard's tick: once a second, rewrites the queues without the
  // sockets closed since, and says once when a queue was found full.
  void tick(int64_t now);
  // Whether room came back since the last call.
  bool takeFreed() { return std::exchange(freed, false); }

 private:
  // Frees the entries and the room of sockets that left the journal.
  void letGo(std::vector<std::shared_ptr<KeptSocket>> gone);
  static std::shared_ptr<KeptSocket> record(Session& session);

  Journal journal;
  const std::shared_ptr<SessionBook> book;
  const std::shared_ptr<RoomCount> room;
  size_t closedSince = 0;  // closed since the last rewrite
  int64_t nextRewrite = 0;
  bool freed = false;
  bool saidFull = false;
};

// The take-back of one queue an earlier process kept: reads it to its end,
// a message at a time, hands each of the message's sockets to `take`, then
// has `filed` queue them anew (false: stop here, and what is left stays
// queued where it was, for the next process), and only then drops the
// message. Returns how many sockets the messages carried that could not be
// opened here (no descriptor was free), and whether `filed` stopped it.
struct QueueRead {
  size_t lost = 0;
  bool stopped = false;
};
QueueRead readKept(int queue, const JournalIo& io, const std::function<void(net::UniqueFd)>& take,
                   const std::function<bool()>& filed);

}  // namespace ferngate::udpproxy
