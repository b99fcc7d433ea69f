#pragma once
// The failure texts every task body shares.

#include <optional>
#include <string>
#include <system_error>

#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

// "cancelled by the user" once the task's cancel flag is set.
std::optional<std::string> cancelled_error(const TaskCtx& ctx);

// The system's text of an I/O error.
std::string io_error_text(const std::error_code& error);

// "no output": what a failed program printed when it printed nothing.
std::string no_output_error();

}  // namespace tarnwick
