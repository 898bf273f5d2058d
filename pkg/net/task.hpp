// Tasks: functions run on threads of their own that nobody joins.
#pragma once

#include <cstddef>
#include <functional>

#include "net/error.hpp"

namespace ferngate::net {

// Runs `fn` on a new detached thread whose stack is `stackSize` bytes (at
// least the system's minimum). The thread ends when `fn` returns. On failure
// the error text is "pthread_create: message" and `fn` is not run.
Result<void> startTask(size_t stackSize, std::move_only_function<void()> fn);

}  // namespace ferngate::net
