// Errors as values: every fallible operation of the platform layer and of the
// relay returns std::expected<T, Error>. The text is what is logged; the code
// (an errno value, or 0 for failures that have none) is what callers decide on.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ferngate::net {

struct Error {
  std::string text;
  int code = 0;  // errno of the failed call; 0 when no system call failed
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, int code = 0) {
  return std::unexpected(Error{std::move(text), code});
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
