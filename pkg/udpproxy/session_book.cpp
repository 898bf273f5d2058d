#include "udpproxy/session_book.hpp"

#include <cstring>
#include <string>
#include <type_traits>

namespace ferngate::udpproxy {

namespace {

// The layout: a header naming it, the listening address and, at kShownAt,
// how the target was shown the clients (0, the default, in books that
// earlier builds wrote, whose header was zero there), then one entry for
// each port, each of kWords 64-bit words: the state, the time, then both
// addresses.
constexpr char kMagic[16] = "ferngate book 1";
constexpr size_t kHeader = 64;
constexpr size_t kShownAt = 48;
static_assert(sizeof kMagic + sizeof(net::UdpAddr) <= kShownAt);
constexpr size_t kAddrWords = 4;
constexpr size_t kWords = 2 + 2 * kAddrWords;
constexpr size_t kBytes = kHeader + 65536 * kWords * sizeof(uint64_t);
static_assert(std::is_trivially_copyable_v<net::UdpAddr>);
static_assert(sizeof(net::UdpAddr) <= kAddrWords * sizeof(uint64_t));

// Atomic word accesses to the shared mapping, which holds plain words (the
// compilers' builtins: not every standard library has std::atomic_ref).
uint64_t load(const uint64_t& w, int order = __ATOMIC_RELAXED) {
  return __atomic_load_n(&w, order);
}
void store(uint64_t& w, uint64_t v, int order = __ATOMIC_RELAXED) {
  __atomic_store_n(&w, v, order);
}

void storeAddr(uint64_t* w, const net::UdpAddr& addr) {
  uint64_t raw[kAddrWords] = {};
  std::memcpy(raw, &addr, sizeof addr);
  for (size_t i = 0; i < kAddrWords; ++i) store(w[i], raw[i]);
}

net::UdpAddr loadAddr(const uint64_t* w) {
  uint64_t raw[kAddrWords];
  for (size_t i = 0; i < kAddrWords; ++i) raw[i] = load(w[i]);
  net::UdpAddr addr;
  std::memcpy(&addr, raw, sizeof addr);
  return addr;
}

}  // namespace

net::Result<SessionBook> SessionBook::create(const net::UdpAddr& laddr, ClientAddress shown) {
  auto map = net::SharedMap::create("ferngate-sessions", kBytes);
  if (!map) return std::unexpected(std::move(map.error()));
  std::memcpy(map->bytes().data(), kMagic, sizeof kMagic);
  std::memcpy(map->bytes().data() + sizeof kMagic, &laddr, sizeof laddr);
  map->bytes()[kShownAt] = static_cast<std::byte>(shown);
  return SessionBook(std::move(*map));
}

net::Result<SessionBook> SessionBook::adopt(net::UniqueFd fd) {
  auto map = net::SharedMap::adopt(std::move(fd), kBytes);
  if (!map) return std::unexpected(std::move(map.error()));
  if (std::memcmp(map->bytes().data(), kMagic, sizeof kMagic) != 0) {
    return net::fail("not a session book of this build");
  }
  return SessionBook(std::move(*map));
}

std::optional<SessionBook::Misfit> SessionBook::misfit(const net::UdpAddr& laddr,
                                                       ClientAddress shown) const {
  net::UdpAddr listened;
  std::memcpy(&listened, map.bytes().data() + sizeof kMagic, sizeof listened);
  if (!(listened == laddr)) {
    return Misfit{LetGo::ListenAddress, "its relay listened on " + listened.toString()};
  }
  if (const auto earlier = static_cast<ClientAddress>(map.bytes()[kShownAt]); earlier != shown) {
    const std::string_view name = clientAddressName(earlier);
    return Misfit{LetGo::ClientAddress,
                  "its relay showed the target its clients " +
                      (name.empty() ? std::string("not at all")
                                    : "by FERNGATE_CLIENT_ADDRESS=" + std::string(name))};
  }
  return std::nullopt;
}

const char* letGoName(LetGo cause) {
  switch (cause) {
    case LetGo::Book:
      return "book";
    case LetGo::ListenAddress:
      return "listen_address";
    case LetGo::ClientAddress:
      return "client_address";
    case LetGo::Target:
      return "target";
    case LetGo::Socket:
      return "socket";
    case LetGo::Room:
      return "room";
  }
  return "book";
}

const char* letGoWords(LetGo cause) {
  switch (cause) {
    case LetGo::Book:
      return "in a book this build cannot read";
    case LetGo::ListenAddress:
      return "of another listen address";
    case LetGo::ClientAddress:
      return "under another FERNGATE_CLIENT_ADDRESS";
    case LetGo::Target:
      return "towards another target";
    case LetGo::Socket:
      return "whose socket no longer fits";
    case LetGo::Room:
      return "for want of room";
  }
  return "";
}

uint64_t* SessionBook::words(uint16_t port) const {
  return reinterpret_cast<uint64_t*>(map.bytes().data() + kHeader) + size_t{port} * kWords;
}

void SessionBook::live(uint16_t port, const net::UdpAddr& caddr, const net::UdpAddr& daddr) {
  uint64_t* w = words(port);
  store(w[0], static_cast<uint64_t>(State::Free));
  storeAddr(w + 2, caddr);
  storeAddr(w + 2 + kAddrWords, daddr);
  // Last: an entry is never seen live with half its addresses.
  store(w[0], static_cast<uint64_t>(State::Live), __ATOMIC_RELEASE);
}

void SessionBook::retired(uint16_t port, const net::UdpAddr& caddr, int64_t until) {
  uint64_t* w = words(port);
  if (!(loadAddr(w + 2) == caddr)) return;  // another client's entry now
  store(w[1], static_cast<uint64_t>(until));
  store(w[0], static_cast<uint64_t>(State::Retired), __ATOMIC_RELEASE);
}

void SessionBook::free(uint16_t port, const net::UdpAddr& caddr) {
  uint64_t* w = words(port);
  if (!(loadAddr(w + 2) == caddr)) return;
  store(w[0], static_cast<uint64_t>(State::Free), __ATOMIC_RELEASE);
}

SessionBook::Entry SessionBook::read(uint16_t port) const {
  const uint64_t* w = words(port);
  Entry e;
  const uint64_t state = load(w[0], __ATOMIC_ACQUIRE);
  if (state != static_cast<uint64_t>(State::Live) &&
      state != static_cast<uint64_t>(State::Retired)) {
    return e;
  }
  e.state = static_cast<State>(state);
  e.until = static_cast<int64_t>(load(w[1]));
  e.caddr = loadAddr(w + 2);
  e.daddr = loadAddr(w + 2 + kAddrWords);
  return e;
}

}  // namespace ferngate::udpproxy
