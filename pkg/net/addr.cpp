#include "net/addr.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

namespace ferngate::net {

std::unexpected<Error> addrError(std::string_view text, std::string_view why) {
  return fail("address " + quoteText(text) + ": " + std::string(why));
}

namespace {

// "host:port" split into its parts, with no lookup.
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
};
Result<HostPort> splitHostPort(std::string_view text);

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A UDP service name as /etc/services spells them: letters, digits, '-', '_',
// '.', '+', '/', starting with a letter.
bool plausibleService(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '+' || c == '/';
  });
}

// A host name the resolver could ever find: dot-separated labels of letters,
// digits, '-' and '_', each 1 to 63 bytes, 253 bytes in all, an optional
// final dot. Anything else is answered "no such host" without asking anyone.
bool plausibleHostName(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label != 0;
}

// `proto` names the service database's protocol ("udp" or "tcp"); without
// one, only numbers are ports.
Result<uint16_t> parsePort(std::string_view text, std::string_view port, const char* proto) {
  if (port.empty()) return addrError(text, "missing port in address");
  if (allDigits(port)) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || ptr != port.data() + port.size() || value > 65535) {
      return addrError(text, "invalid port");
    }
    return static_cast<uint16_t>(value);
  }
  if (proto == nullptr || !plausibleService(port)) return addrError(text, "invalid port");
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), proto, &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return addrError(text, "unknown port");
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// An IPv6 literal with an optional "%zone" (an interface name or number).
Result<UdpAddr> parseV6(std::string_view text, std::string_view host, uint16_t port) {
  std::string_view zone;
  bool hasZone = false;
  if (auto pct = host.find('%'); pct != std::string_view::npos) {
    zone = host.substr(pct + 1);
    host = host.substr(0, pct);
    hasZone = true;
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  const std::string literal(host);
  if (host.empty()) return addrError(text, "missing address in brackets");
  if (inet_pton(AF_INET6, literal.c_str(), &sa.sin6_addr) != 1) {
    return addrError(text, "invalid IPv6 address");
  }
  if (hasZone) {
    if (zone.empty()) return addrError(text, "empty zone");
    const std::string name(zone);
    unsigned index = 0;
    if (allDigits(zone)) {
      auto [ptr, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
      if (ec != std::errc{} || index == 0) return addrError(text, "invalid zone");
      // A number that names no interface could never be reached, as a name
      // that names none cannot.
      if (zoneName(index).empty()) return addrError(text, "unknown zone");
    } else if (zone.size() >= IF_NAMESIZE || (index = if_nametoindex(name.c_str())) == 0) {
      return addrError(text, "unknown zone");
    }
    sa.sin6_scope_id = index;
  }
  return UdpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa).unmapped();
}

std::optional<UdpAddr> parseV4(std::string_view host, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  const std::string literal(host);
  if (inet_pton(AF_INET, literal.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return UdpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

struct AddrinfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

Result<UdpAddr> lookupHost(std::string_view host, uint16_t port, const char* proto) {
  const std::string name(host);
  auto noSuchHost = [&] { return fail("lookup " + quoteText(host) + ": no such host"); };
  if (!plausibleHostName(host)) return noSuchHost();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = std::string_view(proto) == "tcp" ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  std::unique_ptr<addrinfo, AddrinfoDeleter> owner(res);
  if (rc == EAI_NONAME || rc == EAI_NODATA) return noSuchHost();
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? errnoMessage(errno) : lowerFirst(gai_strerror(rc));
    return fail("lookup " + quoteText(host) + ": " + why);
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (pick == nullptr) pick = ai;
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  if (pick == nullptr) return noSuchHost();
  sockaddr_in6 sa{};
  std::memcpy(&sa, pick->ai_addr, std::min<size_t>(pick->ai_addrlen, sizeof sa));
  sa.sin6_port = htons(port);  // sin_port sits at the same offset
  return UdpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&sa), pick->ai_addrlen).unmapped();
}

// Resolves through the system's databases for protocol `proto`, or parses
// literals only where it is null.
Result<UdpAddr> parseOrResolve(std::string_view text, const char* proto) {
  auto hp = splitHostPort(text);
  if (!hp) return std::unexpected(std::move(hp.error()));
  auto port = parsePort(text, hp->port, proto);
  if (!port) return std::unexpected(std::move(port.error()));
  if (hp->bracketed) return parseV6(text, hp->host, *port);
  if (hp->host.empty()) return UdpAddr::anyHost(*port);
  if (auto v4 = parseV4(hp->host, *port)) return *v4;
  if (proto == nullptr) return addrError(text, "host is not an IP address");
  return lookupHost(hp->host, *port, proto);
}

Result<HostPort> splitHostPort(std::string_view text) {
  HostPort hp;
  size_t colon = 0;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return addrError(text, "missing ']' in address");
    if (close + 1 == text.size()) return addrError(text, "missing port in address");
    if (text[close + 1] != ':') {
      return addrError(
          text, text[close + 1] == ']' ? "unexpected ']' in address" : "missing port in address");
    }
    hp.host = text.substr(1, close - 1);
    hp.bracketed = true;
    colon = close + 1;
    if (hp.host.find('[') != std::string_view::npos) {
      return addrError(text, "unexpected '[' in address");
    }
  } else {
    colon = text.rfind(':');
    if (colon == std::string_view::npos) return addrError(text, "missing port in address");
    hp.host = text.substr(0, colon);
    if (hp.host.find(':') != std::string_view::npos) {
      return addrError(text, "too many colons in address");
    }
    if (hp.host.find('[') != std::string_view::npos) {
      return addrError(text, "unexpected '[' in address");
    }
    if (hp.host.find(']') != std::string_view::npos) {
      return addrError(text, "unexpected ']' in address");
    }
  }
  hp.port = text.substr(colon + 1);
  if (hp.port.find_first_of("[]") != std::string_view::npos) {
    return addrError(text, hp.port.find('[') != std::string_view::npos
                               ? "unexpected '[' in address"
                               : "unexpected ']' in address");
  }
  return hp;
}

}  // namespace

Result<UdpAddr> parseUdpAddr(std::string_view text) {
  return parseOrResolve(text, nullptr);
}

Result<UdpAddr> resolveUdpAddr(std::string_view text) {
  return parseOrResolve(text, "udp");
}

Result<UdpAddr> resolveTcpAddr(std::string_view text) {
  return parseOrResolve(text, "tcp");
}

}  // namespace ferngate::net
