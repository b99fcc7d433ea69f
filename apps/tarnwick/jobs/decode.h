#pragma once
// The decode task: the main module's RUDE-compressed segments decoded by a
// small Python bridge the launcher carries, then checked against the header.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

// The bridge script, byte for byte as it is written to {data}/work/tools.
std::string_view rude_bridge_script();

struct DecodeJob {
  std::filesystem::path exefs;  // the folder holding the module named main
  // Python 3 as a program and its leading arguments; asked for on the task's
  // thread, since finding it starts processes.
  std::function<std::vector<std::string>()> python;
};

// The decode task's body: ends the task with {data}/work/decoded/main or a failure.
void decode_task_thread(const DecodeJob& job, TaskCtx ctx);

}  // namespace tarnwick
