#pragma once
// What the pipeline's compiler tests share: a task context whose log is a
// file of the test's, the generated headers in a C folder, and a scripted
// compiler (an sh script) that acts on marker files beside each shard.

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qv-lift/emit.h"
#include "qv-lift/runtime_header.h"
#include "tarnwick/tasks/tasks.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {

struct PipelineTask {
  std::filesystem::path log_path;
  TaskCtx ctx;

  explicit PipelineTask(const std::filesystem::path& log) : log_path(log) {
    ctx.state = std::make_shared<SharedTaskState>();
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    ctx.log = std::make_shared<TaskLog>();
    ctx.log->file = std::fopen(log.string().c_str(), "wb");
    ctx.progress = std::make_shared<std::atomic<uint64_t>>(0);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(ctx.state->mutex);
    return ctx.state->state.lines;
  }
  std::string log_text() const { return qv::test::read_file_text(log_path); }
  // The log's lines that begin with `prefix`.
  size_t log_lines_starting(std::string_view prefix) const {
    size_t n = 0;
    const std::string text = log_text();
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (std::string_view(text).substr(at, end - at).starts_with(prefix)) ++n;
      at = end + 1;
    }
    return n;
  }
};

inline void write_generated_headers(const std::filesystem::path& folder, std::string_view runtime_prefix = "") {
  std::filesystem::create_directories(folder);
  qv::test::write_file(folder / "qv_aarch64.h", std::string(runtime_prefix) + std::string(qv::lift::runtime_header_text()));
  qv::test::write_file(folder / "qv_dispatch.h", qv::lift::dispatch_header_text());
}

// A compiler for the shard build's argument order (-std=c99 -O0 -c -w -I
// folder shard -o object): "--version" prints two lines; a shard with a
// ".err" file beside it prints that file to stderr and fails; with ".flood" it
// prints 8 MiB of error lines and fails; with ".hang" it records its pid in
// ".started" and runs until stopped; otherwise it writes the object. The
// probe's first two stages (no "-O0") always pass.
inline std::filesystem::path write_scripted_compiler(const std::filesystem::path& path) {
  qv::test::write_file(path, R"(#!/bin/sh
if [ "$1" = "--version" ]; then printf 'scripted cc 1.0\nsecond line\n'; exit 0; fi
if [ "$2" != "-O0" ]; then exit 0; fi
shard=$7
if [ -f "$shard.err" ]; then cat "$shard.err" >&2; exit 1; fi
if [ -f "$shard.flood" ]; then yes 'error: flood line' | head -c 8388608 >&2; exit 1; fi
if [ -f "$shard.hang" ]; then echo $$ > "$shard.started"; while :; do sleep 1; done; fi
: > "$9"
)");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace tarnwick::test
