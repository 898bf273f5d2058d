#include "udpproxy/gate.hpp"

#include <algorithm>
#include <cerrno>

namespace ferngate::udpproxy {

bool isShortage(const net::Error& error) {
  static const std::vector<std::string> kShortages = [] {
    std::vector<std::string> messages;
    for (int err : {EAGAIN, EADDRNOTAVAIL, EMFILE, ENFILE, ENOMEM, ENOBUFS, ENOSPC}) {
      messages.push_back(": " + net::errnoMessage(err));
    }
    return messages;
  }();
  for (const auto& m : kShortages) {
    if (error.text.ends_with(m)) return true;
  }
  return false;
}

std::string withCommas(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::vector<std::string> CreationGate::failed(const net::Error& error, int64_t now) {
  if (!isShortage(error)) return {error.text};
  shutUntil = now + kShutFor;
  std::vector<std::string> lines;
  auto summary = [&](const std::string& text, uint64_t more) {
    const int64_t secs = std::max<int64_t>(1, (now - lastLine + kLogEvery / 2) / kLogEvery);
    return more == 0
               ? text
               : text + " (and " + withCommas(more) + " more in " + std::to_string(secs) + " s)";
  };
  if (error.text == lastText) {
    if (now - lastLine < kLogEvery) {
      ++suppressed;
      return lines;
    }
    lines.push_back(summary(error.text, suppressed));
  } else {
    // Another shortage: the count of the one before is not lost; its line
    // stands for one of the repeats itself.
    if (suppressed > 0) lines.push_back(summary(lastText, suppressed - 1));
    lines.push_back(error.text);
    lastText = error.text;
  }
  lastLine = now;
  suppressed = 0;
  return lines;
}

}  // namespace ferngate::udpproxy
