#pragma once
// Background threads: detached, named, with a stack size of our choosing.

#include <cstddef>
#include <functional>
#include <string>

#include "qv-core/error.h"

namespace qv::platform {

// The stack of a launcher task's thread.
inline constexpr std::size_t kTaskStackSize = 64u << 20;

// Starts `body` on a new detached thread named `name` (cut to what the system
// keeps: 15 bytes on Linux) with a stack of at least `stack_size` bytes.
// The thread ends when `body` returns; nothing waits for it.
Result<void> start_thread(std::string name, std::size_t stack_size, std::function<void()> body);

}  // namespace qv::platform
