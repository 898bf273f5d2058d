#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/addr.hpp"
#include "net/error.hpp"
#include "net/fastpath.hpp"
#include "net/pollable.hpp"
#include "net/poller.hpp"
#include "net/udp.hpp"
#include "udpproxy/client_address.hpp"
#include "udpproxy/journal.hpp"
#include "udpproxy/limits.hpp"
#include "udpproxy/stats.hpp"

namespace ferngate::udpproxy {

// A Session is one client's path through the relay: a UDP socket of its own,
// connected to the target, registered with one of the relay's readers, which
// sends the target's answers to the client from the relay's listening socket.
// The session is held jointly by the session table and by its registration.
// A session taken out of the table is first retired: it keeps its socket,
// and so its local port, for a while, and drops whatever still arrives
// there, so that no late answer meant for its client can reach the next
// session that the kernel would give the same port. It ends when close()
// has made its reader deregister it: the upstream socket is closed by
// whichever holder lets go last, and never while it is still in an epoll
// set.
// Where a session serves: the reader that reads its answers, into the batch
// that reader's sessions share (only that reader reads into it), and the
// shard whose block of `telemetry` counts and logs what the session relays
// and drops.
struct SessionHome {
  net::Poller& poller;
  size_t reader;
  size_t shard;
  std::shared_ptr<net::ReceiveBatch> answers;
  std::shared_ptr<Telemetry> telemetry;
  net::ListenerChain avoid;  // the ports a new session's socket keeps off
  // Where the kernel carries sessions: the answers' thread tells it which
  // answers that reached the socket have gone to the client.
  std::shared_ptr<const net::FastPathMaps> fastPath = nullptr;
};

class Session : public net::Pollable {
  struct Key {};

 public:
  // Opens a socket connected to `raddr` and registers it with its home's
  // reader.
  // `proxyConn` is the listening socket, through which answers go back to
  // `caddr`, leaving from `daddr` when it has a host (on a wildcard listener:
  // the address the client's first datagram was sent to). `shown` says how
  // the target learns `caddr`: with Transparent the socket is bound to it,
  // with ProxyHeader every datagram sent up starts with its header. On
  // failure returns the socket layer's error ("dial udp RADDR: epoll_ctl:
  // ..." when the registration fails) and holds nothing. What the session
  // relays and drops is counted and logged in its shard's block of
  // telemetry.
  [[nodiscard]] static net::Result<std::shared_ptr<Session>> createSession(
      const net::UdpAddr& caddr, const net::UdpAddr& raddr,
      std::shared_ptr<const net::UdpSocket> proxyConn, const net::UdpAddr& daddr,
      const SessionHome& home, ClientAddress shown = ClientAddress::Hidden);

  // The same for a socket that an earlier process's session to the target
  // had (as UdpSocket::adoptDialed took it over), with what it holds queued.
  [[nodiscard]] static net::Result<std::shared_ptr<Session>> adoptSession(
      net::UdpSocket serverConn, const net::UdpAddr& caddr, const net::UdpAddr& raddr,
      std::shared_ptr<const net::UdpSocket> proxyConn, const net::UdpAddr& daddr,
      const SessionHome& home, ClientAddress shown = ClientAddress::Hidden);

  // Sends one client datagram to the target, after the session's PROXY
  // header where it has one, never waiting. Stamps upTime first, so a
  // failed send still counts as activity; a failure is logged, folded, and
  // returned. On the shard's thread.
  [[nodiscard]] net::Result<void> proxyTo(std::span<const std::byte> buf);
  // What proxyTo() sends before each datagram: none, or a PROXY header.
  std::span<const std::byte> prefix() const {
    return header ? header->bytes() : std::span<const std::byte>{};
  }

  // Sends one target datagram to the client, never waiting. Stamps
  // downTime first; a failure is returned, not logged.
  [[nodiscard]] net::Result<void> proxyFrom(std::span<const std::byte> buf);

  // From now on, what arrives from the target is dropped and counted, never
  // relayed: the session is out of the table and its client may be anyone's
  // next. Safe from any thread.
  void retire() { retired.store(true, std::memory_order_release); }

  // Ends the session's registration: its reader deregisters it. Later sends
  // on serverConn fail. Safe from any thread.
  void close();
  bool isClosed() const { return closed.load(std::memory_order_acquire); }
  bool isRetired() const { return retired.load(std::memory_order_acquire); }

  Session(Key, net::UdpSocket serverConn, std::shared_ptr<const net::UdpSocket> proxyConn,
          const net::UdpAddr& caddr, const net::UdpAddr& daddr, const SessionHome& home,
          ClientAddress shown);

  const net::UdpSocket serverConn;  // connected to the target

 private:
  // What each datagram writes is its thread's own: no field is written by
  // both threads, and the fields each writes lie apart from the other's
  // (the addresses between), so that no cache line is written from two
  // CPUs. A line one thread writes can still hold a field the other reads;
  // a line of its own for each (alignas) cost 0.2 KiB a session and
  // measured no faster. Here the shard's thread's: its stamp of the last
  // datagram up, how many went up (failed sends included), heardBack().
  std::atomic<int64_t> upTime;
  uint64_t upCount = 0;
  bool heard = false;

 public:
  const std::shared_ptr<const net::UdpSocket> proxyConn;  // the relay's listening socket
  const net::UdpAddr caddr;                               // the client, as the system reported it
  const net::UdpAddr daddr;  // where the client sent to; no host: answers leave as routing says
  // The last activity, net::monotonicNow(), either way.
  int64_t lastActive() const {
    return std::max({upTime.load(std::memory_order_relaxed),
                     downTime.load(std::memory_order_relaxed), carriedAt});
  }
  // Both ways at once (a test's idle times).
  void setLastActive(int64_t at) {
    upTime.store(at, std::memory_order_relaxed);
    downTime.store(at, std::memory_order_relaxed);
  }
  // Whether the target answered every datagram the session sent up, so
  // that no answer is due any more: one whose answers outnumber its
  // datagrams (a server that sends unasked) counts too. On the shard's
  // thread.
  bool answeredAll() const {
    return downCount.load(std::memory_order_relaxed) + carriedDown >= upCount + carriedUp;
  }
  // Whether the client sent again after an answer had gone back to it: a
  // source that only sends (a spoofed one) has not. On the shard's thread.
  bool heardBack() const { return heard; }

  // The Keeper's, on the shard's thread: the session's socket in the
  // journal; none where sessions are not kept.
  std::shared_ptr<KeptSocket> kept;
  // The shard's, where the kernel carries the session's datagrams: whether
  // it has entries, whether the shard is to tell the kernel what it sent up
  // (releaseStamp, the arrival stamp of the last datagram of the client it
  // read from the listening socket), and what the kernel said it carried
  // when last asked (its times on the same clock).
  bool carried = false;
  bool heldBack = false;
  int64_t releaseStamp = 0;
  // The same for the answers' thread: whether the kernel has the session's
  // entries (carried, as that thread sees it).
  std::atomic<bool> answersCarried{false};
  void carriedSoFar(int64_t at, uint64_t up, uint64_t down) {
    // Sent again through the kernel after an answer had come back.
    if (up > carriedUp && downCount.load(std::memory_order_relaxed) + down != 0) heard = true;
    carriedAt = std::max(carriedAt, at);
    carriedUp = up;
    carriedDown = down;
  }

 private:
  int64_t carriedAt = 0;
  uint64_t carriedUp = 0, carriedDown = 0;

 public:
 private:
  // The session's receive task, run by its reader whenever serverConn is
  // readable: relays the target's datagrams to the client, in order, up to a
  // budget per wake-up. Returns false once closed.
  bool onReadable(size_t reader) override;

  const std::shared_ptr<Telemetry> telemetry;             // the relay's counts and lines
  ShardStats& stats;                                      // its shard's block of them
  const std::shared_ptr<net::ReceiveBatch> answers;       // its reader's, to read into
  const std::shared_ptr<const net::FastPathMaps> kernel;  // none: no fast path
  // Made once, only where the target is told the client by a header.
  const std::unique_ptr<const ProxyHeader> header;
  std::atomic<bool> retired{false};
  std::atomic<bool> closed{false};
  // The answers' thread's own: its stamp of the last answer, the answers
  // sent back, and the kernel's drop count at the last read.
  std::atomic<int64_t> downTime;
  std::atomic<uint64_t> downCount{0};
  uint32_t overflowSeen = 0;
};

}  // namespace ferngate::udpproxy
