// Errors as values: every fallible operation of the platform layer and of the
// relay returns Result<T>, which must be used. An error carries the code the
// caller decides on (an errno value, or 0 for failures that have none) and
// the parts of its text, which is put together only when a line is written:
// a failure that a folded line counts costs no formatting.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "net/udp_addr.hpp"

namespace ferngate::net {

class Error {
 public:
  Error() = default;
  // An error whose text is `message` as it stands.
  explicit Error(std::string message, int code = 0) : code(code), reason(std::move(message)) {}

  // "OP NETWORK [LOCAL][->REMOTE | REMOTE]: REASON", where REASON is
  // "SYSCALL: the system's message for `code`" when `syscall` is given, and
  // `why` otherwise. `op`, `network` and `syscall` are static strings.
  static Error onSocket(const char* op, const UdpAddr* local, const UdpAddr* remote,
                        const char* syscall, int code, std::string why = {},
                        const char* network = "udp");
  // "SYSCALL: the system's message for `code`".
  static Error ofCall(const char* syscall, int code);

  std::string text() const;

  int code = 0;  // errno of the failed call; 0 when no system call failed

 private:
  const char* op = nullptr;  // none: no socket part
  const char* network = nullptr;
  const char* syscall = nullptr;
  bool hasLocal = false, hasRemote = false;
  UdpAddr local, remote;
  std::string reason;  // the whole text, or what follows the parts
};

// What a fallible operation returns; a result left unread is a warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> fail(std::string text, int code = 0) {
  return std::unexpected(Error(std::move(text), code));
}

// `message` with its first letter in lower case, as error texts are written
// ("Connection refused" becomes "connection refused"); acronyms stay.
std::string lowerFirst(std::string message);

// The system's message for errno value `err`, with its first letter in lower
// case: "connection refused", "too many open files".
std::string errnoMessage(int err);

// `text` with control characters and bytes that are not UTF-8 written as
// escapes (\n, \t, \x7f, ...), so that outside input quoted in an error
// can never break a log line in two.
std::string escapeText(std::string_view text);

// Outside input as it is quoted in an error: escaped as escapeText does, and
// cut after kMaxQuoted bytes with "..." marking the cut, so that a huge value
// cannot make a huge log line.
inline constexpr size_t kMaxQuoted = 256;
std::string quoteText(std::string_view text);

}  // namespace ferngate::net
