#include "udpproxy/session_book.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>
#include <type_traits>

namespace ferngate::udpproxy {

namespace {

// The layout, version 2 (every number little-endian, as this host writes
// it; the book never leaves the host):
//   header, kHeader bytes: the name "ferngate book" (NUL-padded to 16), the
//     version (4 bytes) at 16, then at 32 the listening address, at 64 the
//     target, each an address slot, and at 96 one byte: how the target was
//     shown the clients (ClientAddress);
//   then an entry for each port, each kWords 64-bit words: the state, the
//     time, the client's address slot, the slot of the address it sent to.
// An address slot is 32 bytes: the family (0 none, 4 IPv4, 6 IPv6, and
//   +64 where the system reported an IPv4 address IPv4-mapped) at 0, the
//   port at 2 (network order), the IPv6 zone at 4, the address at 8 (4 or
//   16 bytes, network order), zeros to the end.
// Version 1 (the magic "ferngate book 1") held the same entries with the
// system's raw sockaddr in each slot, a 64-byte header and no target: it is
// still read, to take back the sessions of a relay of that build.
constexpr char kName[16] = "ferngate book";
constexpr uint32_t kVersion = 2;
constexpr size_t kVersionAt = 16;
constexpr size_t kListenAt = 32;
constexpr size_t kTargetAt = 64;
constexpr size_t kShownAt = 96;
constexpr size_t kHeader = 128;
constexpr char kMagicV1[16] = "ferngate book 1";
constexpr size_t kHeaderV1 = 64;
constexpr size_t kShownAtV1 = 48;

constexpr size_t kSlotWords = 4;
constexpr size_t kWords = 2 + 2 * kSlotWords;
constexpr size_t kEntriesBytes = 65536 * kWords * sizeof(uint64_t);
static_assert(std::is_trivially_copyable_v<net::UdpAddr>);
static_assert(sizeof(net::UdpAddr) <= kSlotWords * sizeof(uint64_t));

constexpr uint8_t kNone = 0, kV4 = 4, kV6 = 6, kMapped = 64;

using Slot = SessionBook::Slot;
static_assert(sizeof(Slot) == kSlotWords * sizeof(uint64_t));

Slot encode(const net::UdpAddr& addr) {
  Slot slot{};
  const sockaddr* sa = addr.sockaddrPtr();
  uint8_t kind = kNone;
  const void* host = nullptr;
  size_t hostBytes = 0;
  uint32_t zone = 0;
  if (addr.hasHost() && sa->sa_family == AF_INET) {
    kind = kV4;
    host = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    hostBytes = 4;
  } else if (addr.hasHost() && sa->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    kind = IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) ? kV6 | kMapped : kV6;
    host = &v6->sin6_addr;
    hostBytes = 16;
    zone = v6->sin6_scope_id;
  }
  const uint16_t port = htons(addr.port());
  slot[0] = static_cast<std::byte>(kind);
  std::memcpy(slot.data() + 2, &port, 2);
  std::memcpy(slot.data() + 4, &zone, 4);
  if (host != nullptr) std::memcpy(slot.data() + 8, host, hostBytes);
  return slot;
}

net::UdpAddr decode(const Slot& slot) {
  const auto kind = static_cast<uint8_t>(slot[0]);
  uint16_t port;
  uint32_t zone;
  std::memcpy(&port, slot.data() + 2, 2);
  std::memcpy(&zone, slot.data() + 4, 4);
  if ((kind & ~kMapped) == kV4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = port;
    std::memcpy(&v4.sin_addr, slot.data() + 8, 4);
    return net::UdpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  if ((kind & ~kMapped) == kV6) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = port;
    v6.sin6_scope_id = zone;
    std::memcpy(&v6.sin6_addr, slot.data() + 8, 16);
    return net::UdpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  return net::UdpAddr::anyHost(ntohs(port));
}

Slot rawSlot(const net::UdpAddr& addr) {
  Slot slot{};
  std::memcpy(slot.data(), &addr, sizeof addr);
  return slot;
}

net::UdpAddr rawAddr(const Slot& slot) {
  net::UdpAddr addr;
  std::memcpy(&addr, slot.data(), sizeof addr);
  return addr;
}

// Atomic word accesses to the shared mapping, which holds plain words (the
// compilers' builtins: not every standard library has std::atomic_ref).
uint64_t load(const uint64_t& w, int order = __ATOMIC_RELAXED) {
  return __atomic_load_n(&w, order);
}
void store(uint64_t& w, uint64_t v, int order = __ATOMIC_RELAXED) {
  __atomic_store_n(&w, v, order);
}

void storeSlot(uint64_t* w, const Slot& slot) {
  uint64_t raw[kSlotWords];
  std::memcpy(raw, slot.data(), sizeof raw);
  for (size_t i = 0; i < kSlotWords; ++i) store(w[i], raw[i]);
}

Slot loadSlot(const uint64_t* w) {
  uint64_t raw[kSlotWords];
  for (size_t i = 0; i < kSlotWords; ++i) raw[i] = load(w[i]);
  Slot slot;
  std::memcpy(slot.data(), raw, sizeof raw);
  return slot;
}

Slot headerSlot(std::span<const std::byte> bytes, size_t at) {
  Slot slot;
  std::memcpy(slot.data(), bytes.data() + at, slot.size());
  return slot;
}

}  // namespace

net::UdpAddr SessionBook::toAddr(const Slot& slot) const {
  return version == 1 ? rawAddr(slot) : decode(slot);
}

SessionBook::Slot SessionBook::toSlot(const net::UdpAddr& addr) const {
  return version == 1 ? rawSlot(addr) : encode(addr);
}

net::Result<SessionBook> SessionBook::create(const net::UdpAddr& laddr, const net::UdpAddr& raddr,
                                             ClientAddress shown) {
  auto map = net::SharedMap::create("ferngate-sessions", kHeader + kEntriesBytes);
  if (!map) return std::unexpected(std::move(map.error()));
  std::byte* header = map->bytes().data();
  std::memcpy(header, kName, sizeof kName);
  std::memcpy(header + kVersionAt, &kVersion, sizeof kVersion);
  const Slot listen = encode(laddr), target = encode(raddr);
  std::memcpy(header + kListenAt, listen.data(), listen.size());
  std::memcpy(header + kTargetAt, target.data(), target.size());
  header[kShownAt] = static_cast<std::byte>(shown);
  return SessionBook(std::move(*map), kVersion);
}

net::Result<SessionBook> SessionBook::adopt(net::UniqueFd fd) {
  auto map = net::SharedMap::adopt(std::move(fd));
  if (!map) return std::unexpected(std::move(map.error()));
  const std::span<std::byte> bytes = map->bytes();
  if (bytes.size() == kHeaderV1 + kEntriesBytes &&
      std::memcmp(bytes.data(), kMagicV1, sizeof kMagicV1) == 0) {
    return SessionBook(std::move(*map), 1);
  }
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), kName, sizeof kName) != 0) {
    return net::fail("not a session book");
  }
  uint32_t version = 0;
  std::memcpy(&version, bytes.data() + kVersionAt, sizeof version);
  if (version != kVersion || bytes.size() != kHeader + kEntriesBytes) {
    return net::fail("a session book of version " + std::to_string(version) +
                     ", which this build cannot read");
  }
  return SessionBook(std::move(*map), kVersion);
}

std::optional<SessionBook::Misfit> SessionBook::misfit(const net::UdpAddr& laddr,
                                                       const net::UdpAddr& raddr,
                                                       ClientAddress shown) const {
  const std::span<const std::byte> header = map.bytes();
  const net::UdpAddr listened = version == 1 ? rawAddr(headerSlot(header, sizeof kMagicV1))
                                             : decode(headerSlot(header, kListenAt));
  if (!(listened == laddr)) {
    return Misfit{LetGo::ListenAddress, "its relay listened on " + listened.toString()};
  }
  // Version 1 did not record the target: each socket shows whom it is
  // connected to.
  if (version != 1) {
    if (const net::UdpAddr target = decode(headerSlot(header, kTargetAt)); !(target == raddr)) {
      return Misfit{LetGo::Target, "its relay relayed to " + target.toString()};
    }
  }
  const auto earlier = static_cast<ClientAddress>(header[version == 1 ? kShownAtV1 : kShownAt]);
  if (earlier != shown) {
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
  return reinterpret_cast<uint64_t*>(map.bytes().data() + (version == 1 ? kHeaderV1 : kHeader)) +
         size_t{port} * kWords;
}

void SessionBook::write(uint16_t port, const Entry& entry) {
  uint64_t* w = words(port);
  store(w[0], static_cast<uint64_t>(State::Free));
  store(w[1], static_cast<uint64_t>(entry.until));
  storeSlot(w + 2, toSlot(entry.caddr));
  storeSlot(w + 2 + kSlotWords, toSlot(entry.daddr));
  // Last: an entry is never seen in use with half its addresses.
  store(w[0], static_cast<uint64_t>(entry.state), __ATOMIC_RELEASE);
}

void SessionBook::retired(uint16_t port, const net::UdpAddr& caddr, int64_t until) {
  uint64_t* w = words(port);
  if (!(toAddr(loadSlot(w + 2)) == caddr)) return;  // another client's entry now
  store(w[1], static_cast<uint64_t>(until));
  store(w[0], static_cast<uint64_t>(State::Retired), __ATOMIC_RELEASE);
}

void SessionBook::free(uint16_t port, const net::UdpAddr& caddr) {
  uint64_t* w = words(port);
  if (!(toAddr(loadSlot(w + 2)) == caddr)) return;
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
  e.caddr = toAddr(loadSlot(w + 2));
  e.daddr = toAddr(loadSlot(w + 2 + kSlotWords));
  return e;
}

}  // namespace ferngate::udpproxy
