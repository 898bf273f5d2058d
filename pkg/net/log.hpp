// The process's one logger. Each line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message" in local time, stamped when it is logged and
// written whole, in order, by one writer thread, so no caller ever waits for
// standard error: when the queue is full (nobody reads the pipe), lines are
// dropped and counted, and "log: N lines dropped" is written once there is
// room again. Safe to call from any thread.
#pragma once

#include <chrono>
#include <string_view>

namespace ferngate::net {

// Queues one log line; a newline is added unless `message` ends with one.
void logLine(std::string_view message);

// Logs one line, waits a bounded time for it to be written, and ends the
// process with exit status 1, without running destructors.
[[noreturn]] void logFatal(std::string_view message);

// Waits until every line queued so far is written, or `timeout` passes;
// true when written.
bool flushLog(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace ferngate::net
