#include "udpproxy/keeper.hpp"

#include <algorithm>
#include <array>

#include "net/log.hpp"

namespace ferngate::udpproxy {

namespace {

// How often the queues are rewritten without the sockets closed since.
constexpr int64_t kRewriteEvery = 1'000'000'000;

}  // namespace

Keeper::Keeper(Journal journal, std::shared_ptr<SessionBook> book, std::shared_ptr<RoomCount> room)
    : journal(std::move(journal)), book(std::move(book)), room(std::move(room)) {}

std::shared_ptr<KeptSocket> Keeper::record(Session& session) {
  session.kept =
      std::make_shared<KeptSocket>(KeptSocket{.fd = session.serverConn.fd(),
                                              .port = session.serverConn.localAddr().port(),
                                              .caddr = session.caddr});
  return session.kept;
}

void Keeper::opened(Session& session) {
  book->live(session.serverConn.localAddr().port(), session.caddr, session.daddr);
  journal.add(record(session));
  flush();
}

void Keeper::adopted(Session& session, const SessionBook::Entry& entry) {
  // The entry is there already, but where it came from an earlier book
  // (another layout): rewritten in place, it would read free for a moment.
  const uint16_t port = session.serverConn.localAddr().port();
  if (!(book->read(port) == entry)) book->write(port, entry);
  journal.add(record(session));
}

void Keeper::notTaken(uint16_t port, const net::UdpAddr& caddr) {
  book->free(port, caddr);
}

void Keeper::retired(const Session& session, int64_t until) {
  book->retired(session.serverConn.localAddr().port(), session.caddr, until);
}

bool Keeper::closed(Session& session) {
  if (!session.kept) return false;
  session.kept->closed = true;
  ++closedSince;
  return true;
}

bool Keeper::flush() {
  letGo(journal.flush());
  return journal.unwritten() == 0;
}

void Keeper::tick(int64_t now) {
  if (now < nextRewrite) return;
  nextRewrite = now + kRewriteEvery;
  flush();
  if (closedSince > 0) {
    letGo(journal.compact());
    // Where a write failed, what it left is rewritten at the next tick.
    if (journal.compactedWhole()) closedSince = 0;
  }
  if (journal.takeFull() && !saidFull) {
    saidFull = true;
    net::logLine(
        "sessions: a queue that keeps them for the next process is full; sessions made "
        "from now on may not outlast a restart");
  }
}

void Keeper::letGo(std::vector<std::shared_ptr<KeptSocket>> gone) {
  if (gone.empty()) return;
  for (const auto& socket : gone) book->free(socket->port, socket->caddr);
  room->give(gone.size());
  freed = true;
}

QueueRead readKept(int queue, const JournalIo& io, const std::function<void(net::UniqueFd)>& take,
                   const std::function<bool()>& filed) {
  QueueRead read;
  std::array<std::byte, 16> data;
  for (;;) {
    auto message = io.peek(queue, data);
    if (!message || !*message) return read;
    const size_t got = (*message)->fds.size();
    for (auto& fd : (*message)->fds) take(std::move(fd));
    if ((*message)->cut) {
      // The kernel opened only some of its sockets here, and the rest go
      // with the message. A message of an earlier build does not say how
      // many it carried: at least one more.
      const size_t carried = socketsCarried(data, (*message)->bytes).value_or(got + 1);
      read.lost += carried - std::min(carried, got);
    }
    // Queued anew before the old copy goes.
    if (!filed()) {
      read.stopped = true;
      return read;
    }
    if (auto dropped = io.drop(queue); !dropped || !*dropped) return read;
  }
}

}  // namespace ferngate::udpproxy
