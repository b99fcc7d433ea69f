/*
 * Lets a test drive the whole pipeline task on its own thread and look at the outcome. module()
 * writes matching inputs below the temporary folder of env and points job at them. A test may then
 * alter job or ctx.cancel, and run() fills in the rest of ctx and returns once the task has ended.
 * The helpers at the end copy step states and texts without taking the state's mutex, so they are
 * for a finished run.
 */
#pragma once
// One run of the pipeline task over a module given as its three segments: an
// ExeFS main written with write_nso, the decoded segment files beside it, the
// segment rows as the game-data check gives them, and a launcher data folder.

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv-core/bytes.h"
#include "qv-format/exefs.h"
#include "tarnwick/pipeline/pipeline_task.h"
#include "tests/support/launcher_env.h"
#include "tests/support/nso_writer.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {

struct PipelineRun {
  LauncherEnv env;
  // These paths are built from env, so env has to stay declared above them.
  std::filesystem::path exefs = env.root() / "exefs";
  std::filesystem::path decoded = env.root() / "decoded";
  PipelineJob job;
  TaskCtx ctx;

  PipelineRun() { job.function_limit = 40000; }

  void module(const qv::Bytes& text, const qv::Bytes& rodata, const qv::Bytes& data, std::string name = "harrow") {
    qv::test::NsoContents c;
    c.module_name = std::move(name);
    c.text = {text, false, 0};
    c.rodata = {rodata, false, static_cast<uint32_t>(text.size())};
    // Each segment starts where the one before it ends: with 0x100 bytes of text and 0x40 of
    // rodata, rodata is at 0x100 and data at 0x140.
    c.data = {data, false, static_cast<uint32_t>(text.size() + rodata.size())};
    std::filesystem::create_directories(exefs);
    const qv::Bytes nso = qv::test::write_nso(c);
    qv::test::write_file(exefs / "main", std::string_view(reinterpret_cast<const char*>(nso.data()), nso.size()));
    auto dir = qv::format::read_exefs_dir(exefs);
    // A failed assertion leaves only module(); the calling test goes on with job half filled.
    ASSERT_TRUE(dir) << dir.error().text();
    job.exefs = *dir;
    std::filesystem::create_directories(decoded);
    const std::pair<std::string_view, const qv::Bytes*> segments[] = {{"text", &text}, {"rodata", &rodata}, {"data", &data}};
    job.segment_checks.clear();
    for (const auto& [segment, bytes] : segments) {
      qv::test::write_file(decoded / (std::string(segment) + ".bin"),
                           std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      // Both sizes come from the same bytes, so the rows agree until a test changes one. Tests
      // pick them by position: 0 text, 1 rodata, 2 data.
      job.segment_checks.push_back({bytes->size(), static_cast<uint32_t>(bytes->size()), segment});
    }
    job.decoded = decoded;
  }

  std::shared_ptr<SharedTaskState> run() {
    ctx.state = std::make_shared<SharedTaskState>();
    for (auto label : task_step_labels(TaskKind::Pipeline)) {
      TaskStep step;
      step.label = std::string(label);
      ctx.state->state.steps.push_back(std::move(step));
    }
    ctx.log = std::make_shared<TaskLog>();
    // A flag the test has already set is kept, so another thread can hold it and cancel during the
    // run.
    if (!ctx.cancel) ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    ctx.progress = std::make_shared<std::atomic<uint64_t>>(0);
    pipeline_task_thread(job, ctx);
    return ctx.state;
  }

  std::filesystem::path c_folder() const { return env.per_user() / "work" / "lift"; }
};

inline std::vector<StepState> step_states(const SharedTaskState& s) {
  std::vector<StepState> out;
  for (const auto& step : s.state.steps) out.push_back(step.state);
  return out;
}

inline std::vector<std::string> step_texts(const SharedTaskState& s) {
  std::vector<std::string> out;
  for (const auto& step : s.state.steps) out.push_back(step.detail);
  return out;
}

}  // namespace tarnwick::test
