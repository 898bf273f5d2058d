#include "net/error.hpp"

#include <cstring>

namespace ferngate::net {

Error Error::onSocket(const char* op, const UdpAddr* local, const UdpAddr* remote,
                      const char* syscall, int code, std::string why, const char* network) {
  Error e(std::move(why), code);
  e.op = op;
  e.network = network;
  e.syscall = syscall;
  if (local != nullptr) e.local = *local, e.hasLocal = true;
  if (remote != nullptr) e.remote = *remote, e.hasRemote = true;
  return e;
}

Error Error::ofCall(const char* syscall, int code) {
  Error e({}, code);
  e.syscall = syscall;
  return e;
}

std::string Error::text() const {
  std::string out;
  if (op != nullptr) {
    out = op;
    out += ' ';
    out += network;
    if (hasLocal) {
      out += ' ';
      out += local.toString();
    }
    if (hasRemote) {
      out += hasLocal ? "->" : " ";
      out += remote.toString();
    }
    out += ": ";
  }
  if (syscall != nullptr) {
    out += syscall;
    out += ": ";
    out += errnoMessage(code);
  } else {
    out += reason;
  }
  return out;
}

std::string lowerFirst(std::string message) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!message.empty() && upper(message[0]) && !(message.size() > 1 && upper(message[1]))) {
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  }
  return message;
}

std::string errnoMessage(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer to the message, which need not be buf.
  return lowerFirst(::strerror_r(err, buf, sizeof buf));
}

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no UTF-16 surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  }
  return len;
}

}  // namespace

std::string escapeText(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t len = utf8Length(text, i); len != 0) {
        out.append(text.substr(i, len));
        i += len;
        continue;
      }
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
    ++i;
  }
  return out;
}

std::string quoteText(std::string_view text) {
  if (text.size() <= kMaxQuoted) return escapeText(text);
  // Never cut inside a UTF-8 sequence: back up to the start of one.
  size_t cut = kMaxQuoted;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return escapeText(text.substr(0, cut)) + "...";
}

}  // namespace ferngate::net
