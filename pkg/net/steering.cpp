#include "net/steering.hpp"

#include <linux/filter.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/clock.hpp"

namespace ferngate::net {

namespace {

// One word mixed into the hash: h = (h ^ w) * mul, then h ^= h >> 16.
uint32_t mixIn(uint32_t h, uint32_t w, uint32_t mul) {
  h = (h ^ w) * mul;
  return h ^ (h >> 16);
}

// Odd, with its bits spread (the golden ratio's): the last multiply, which
// carries every bit of the hash into the high half.
constexpr uint32_t kSpread = 0x9E3779B1u;

}  // namespace

SteeringKey SteeringKey::random() {
  std::array<uint32_t, 6> words{};
  if (getrandom(words.data(), sizeof words, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof words)) {
    uint64_t t = static_cast<uint64_t>(monotonicNow());
    for (auto& w : words) {
      t = t * 6364136223846793005ULL + 1442695040888963407ULL;
      w = static_cast<uint32_t>(t >> 32);
    }
  }
  SteeringKey key;
  key.start = words[0];
  for (size_t i = 0; i < key.mul.size(); ++i) key.mul[i] = words[i + 1] | 1;
  return key;
}

uint32_t steer(const SteeringKey& key, const UdpAddr& source, uint32_t sockets) {
  const UdpAddr a = source.unmapped();
  uint32_t h = key.start;
  if (a.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a.sockaddrPtr());
    h = mixIn(h, ntohl(v4->sin_addr.s_addr), key.mul[0]);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a.sockaddrPtr());
    for (size_t i = 0; i < 4; ++i) {
      uint32_t w = 0;
      std::memcpy(&w, v6->sin6_addr.s6_addr + 4 * i, sizeof w);
      h = mixIn(h, ntohl(w), key.mul[i]);
    }
  }
  // A last spread, and the index from the high half: a product's low bits
  // depend only on its factors' low bits, so for keys with few low bits
  // set the index would follow the port's last bits, and a model that
  // does not know the key would guess the socket.
  return (mixIn(h, a.port(), key.mul[4]) * kSpread >> 16) % sockets;
}

namespace {

// The program of steer(), for the kernel. It runs on each datagram with the
// UDP payload as its data; SKF_NET_OFF reaches back to the IP header. Scratch
// word 0 holds the hash between loads, word 1 serves the mix.
std::vector<sock_filter> program(const SteeringKey& key, uint32_t sockets) {
  constexpr uint32_t kNet = static_cast<uint32_t>(SKF_NET_OFF);
  auto stmt = [](uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; };
  std::vector<sock_filter> p;
  auto emit = [&](std::initializer_list<sock_filter> code) { p.insert(p.end(), code); };
  // A = (A ^ M[0]) * mul, mixed; the hash so far is in M[0].
  auto mixWithSaved = [&](uint32_t mul) {
    emit({stmt(BPF_LDX | BPF_W | BPF_MEM, 0), stmt(BPF_ALU | BPF_XOR | BPF_X, 0),
          stmt(BPF_ALU | BPF_MUL | BPF_K, mul), stmt(BPF_ST, 1),
          stmt(BPF_ALU | BPF_RSH | BPF_K, 16), stmt(BPF_LDX | BPF_W | BPF_MEM, 1),
          stmt(BPF_ALU | BPF_XOR | BPF_X, 0)});
  };
  // M[0] = key.start; then each address word in turn.
  emit({stmt(BPF_LD | BPF_IMM, key.start), stmt(BPF_ST, 0),
        stmt(BPF_LD | BPF_B | BPF_ABS, kNet),  // the IP version
        stmt(BPF_ALU | BPF_RSH | BPF_K, 4)});
  const size_t versionJump = p.size();
  emit({sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 6}});
  // IPv4: the source address, then the port found past the header's length.
  emit({stmt(BPF_LD | BPF_W | BPF_ABS, kNet + 12)});
  mixWithSaved(key.mul[0]);
  emit({stmt(BPF_ST, 0), stmt(BPF_LDX | BPF_B | BPF_MSH, kNet),
        stmt(BPF_LD | BPF_H | BPF_IND, kNet)});
  const size_t toPort = p.size();
  emit({stmt(BPF_JMP | BPF_JA, 0)});
  // IPv6: the four words of the source address, ...
  p[versionJump].jt = static_cast<uint8_t>(p.size() - versionJump - 1);
  for (uint32_t word = 0; word < 4; ++word) {
    emit({stmt(BPF_LD | BPF_W | BPF_ABS, kNet + 8 + 4 * word)});
    mixWithSaved(key.mul[word]);
    emit({stmt(BPF_ST, 0)});
  }
  // ... and the port, in the UDP header that ends where the payload (the
  // program's data, skb->len long) begins. The IP payload length counts any
  // extension headers, the UDP header and the payload, so the header sits at
  // 40 + payload length - 8 - len from the IP header, whatever lies between.
  emit({stmt(BPF_LD | BPF_H | BPF_ABS, kNet + 4), stmt(BPF_ALU | BPF_ADD | BPF_K, 32),
        stmt(BPF_LDX | BPF_W | BPF_LEN, 0), stmt(BPF_ALU | BPF_SUB | BPF_X, 0),
        stmt(BPF_MISC | BPF_TAX, 0), stmt(BPF_LD | BPF_H | BPF_IND, kNet)});
  p[toPort].k = static_cast<uint32_t>(p.size() - toPort - 1);
  // Both: the port, then the index.
  mixWithSaved(key.mul[4]);
  emit({stmt(BPF_ALU | BPF_MUL | BPF_K, kSpread), stmt(BPF_ALU | BPF_RSH | BPF_K, 16),
        stmt(BPF_ALU | BPF_MOD | BPF_K, sockets), stmt(BPF_RET | BPF_A, 0)});
  return p;
}

}  // namespace

Result<void> attachSteering(int fd, const SteeringKey& key, uint32_t sockets) {
  const std::vector<sock_filter> code = program(key, sockets);
  const sock_fprog fprog{static_cast<unsigned short>(code.size()),
                         const_cast<sock_filter*>(code.data())};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof fprog) != 0) {
    const int err = errno;
    return fail("setsockopt: " + errnoMessage(err), err);
  }
  return {};
}

}  // namespace ferngate::net
