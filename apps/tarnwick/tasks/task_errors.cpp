#include "tarnwick/tasks/task_errors.h"

#include "qv-core/utf8.h"

namespace tarnwick {

std::optional<std::string> cancelled_error(const TaskCtx& ctx) {
  if (ctx.cancel && ctx.cancel->load()) return "cancelled by the user";
  return std::nullopt;
}

// The system's message, made valid UTF-8 for the task lines.
std::string io_error_text(const std::error_code& error) { return qv::utf8_lossy(error.message()); }

std::string no_output_error() { return "no output"; }

}  // namespace tarnwick
