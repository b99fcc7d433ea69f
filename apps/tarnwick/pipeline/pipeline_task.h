#pragma once
// The pipeline task: the decoded main module lifted to C in shards, the shards
// compiled with the C compiler found on the PC, the lifted code checked
// against the interpreter, and the host registry prepared, in nine steps.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "qv-format/exefs.h"
#include "tarnwick/tasks/outputs.h"
#include "tarnwick/toolchain/compiler.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

// What the task copies from the application when it starts.
struct PipelineJob {
  std::optional<qv::format::ExefsDir> exefs;
  std::optional<std::filesystem::path> decoded;  // text.bin, rodata.bin, data.bin of the main module
  std::vector<SegmentCheck> segment_checks;      // of those files against the module header
  uint64_t function_limit = 0;                   // "Functions to recover"
  // Asked on the task's thread, since discovery starts processes.
  std::function<std::optional<CompilerCommand>()> find_compiler;
};

// The task's body: always ends with finish_task, with a PipelineSummary or the failure.
void pipeline_task_thread(const PipelineJob& job, TaskCtx ctx);

}  // namespace tarnwick
