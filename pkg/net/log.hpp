// The process's one logger. Each line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message" in local time, in one write, so lines from
// many threads never interleave. Safe to call from any thread.
#pragma once

#include <string_view>

namespace ferngate::net {

// Writes one log line; a newline is added unless `message` ends with one.
void logLine(std::string_view message);

// Writes one log line and ends the process at once with exit status 1,
// without running destructors or flushing anything else.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace ferngate::net
