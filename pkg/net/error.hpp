// Errors as values: every fallible operation of the platform layer and of the
// relay returns std::expected<T, Error>. Only an error's text is ever used.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ferngate::net {

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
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

}  // namespace ferngate::net
