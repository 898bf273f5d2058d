// What a session needs to be rebuilt by the next process, kept in memory
// that outlives this one (a SharedMap a service manager holds): the relay's
// listening address, its target and how it shows the target its clients,
// then for each
// local port of a session socket, the client it serves and the address
// that client sent to, and whether the session serves or is retired. A
// session socket kept open across a restart holds its port, so its port
// names it, and no other session can have the port meanwhile; but for
// transparent sessions, whose port is their client's own: clients on other
// addresses may share it, the entry is the last one's, and each socket's
// own address names its client. An entry is retired or freed only by the
// session of its client.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "net/addr.hpp"
#include "net/error.hpp"
#include "net/fd.hpp"
#include "net/shared_map.hpp"
#include "udpproxy/client_address.hpp"

namespace ferngate::udpproxy {

// Why a session that an earlier relay kept is let go at start: its book
// could not be read, it served another listening address or showed the
// target its clients otherwise, its socket is connected to another target
// or is not a session's at all, or no shard had room for it.
enum class LetGo { Book, ListenAddress, ClientAddress, Target, Socket, Room };
inline constexpr size_t kLetGoCauses = 6;
// The metric's label ("listen_address"), and the words of the start's line
// ("of another listen address").
const char* letGoName(LetGo cause);
const char* letGoWords(LetGo cause);

class SessionBook {
 public:
  enum class State : uint64_t { Free = 0, Live = 1, Retired = 2 };
  struct Entry {
    State state = State::Free;
    int64_t until = 0;  // retired: monotonic time it closes, the same on every process
    net::UdpAddr caddr;
    net::UdpAddr daddr;
    bool operator==(const Entry&) const = default;
  };

  // A new, empty book of the sessions of a relay listening on `laddr`
  // towards `raddr` that shows the target its clients as `shown` says.
  [[nodiscard]] static net::Result<SessionBook> create(const net::UdpAddr& laddr,
                                                       const net::UdpAddr& raddr,
                                                       ClientAddress shown);
  // An earlier process's book, of this build's layout or the one before
  // (which holds no target, and goes on in its own layout); fails where the
  // file is neither.
  [[nodiscard]] static net::Result<SessionBook> adopt(net::UniqueFd fd);
  // Why the sessions of this book cannot serve a relay listening on `laddr`
  // that shows its clients as `shown`: they listened elsewhere (their
  // clients sent to another address) or showed the target their clients
  // otherwise (their sockets are bound to other addresses, or the target
  // expects another first line). Nothing where they can.
  struct Misfit {
    LetGo cause;
    std::string why;  // "its relay listened on :5354"
  };
  std::optional<Misfit> misfit(const net::UdpAddr& laddr, const net::UdpAddr& raddr,
                               ClientAddress shown) const;

  // Each entry is written by whoever holds its session, in words that a
  // reader on another thread, or the next process, finds whole.
  void live(uint16_t port, const net::UdpAddr& caddr, const net::UdpAddr& daddr) {
    write(port, {State::Live, 0, caddr, daddr});
  }
  // The whole entry, never seen half written.
  void write(uint16_t port, const Entry& entry);
  void retired(uint16_t port, const net::UdpAddr& caddr, int64_t until);
  void free(uint16_t port, const net::UdpAddr& caddr);
  Entry read(uint16_t port) const;

  int fd() const { return map.fd(); }

  // An address as the book holds it.
  using Slot = std::array<std::byte, 32>;

 private:
  SessionBook(net::SharedMap map, uint32_t version) : map(std::move(map)), version(version) {}
  uint64_t* words(uint16_t port) const;
  net::UdpAddr toAddr(const Slot& slot) const;
  Slot toSlot(const net::UdpAddr& addr) const;

  net::SharedMap map;
  uint32_t version;
};

}  // namespace ferngate::udpproxy
