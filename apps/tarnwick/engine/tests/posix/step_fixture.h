#pragma once
// The engine build's steps against a stand-in engine folder: a launcher
// environment, a fake PATH holding the scripted stand-ins a test installs, and
// the step rows and lines of the task.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/tarnwick/engine/tests/posix/overlay_fixture.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"

namespace tarnwick::test {

class EngineSteps : public ::testing::Test {
 protected:
  LauncherEnv env;
  qv::test::EnvVars vars;
  fs::path tools = env.root() / "fake-bin";
  fs::path engine;
  TaskCtx ctx = task_ctx(TaskKind::Engine);

  void SetUp() override {
    fs::create_directories(tools);
    vars.set("PATH", fmt::format("{}:/usr/bin:/bin", tools.string()));
    use_engine(env.launcher() / "engine" / "ravk-recomp");
  }
  void use_engine(const fs::path& folder) {
    engine = folder;
    make_stand_in_engine(engine);
    // The stand-in files the steps look for first are removed: each test says what is there.
    fs::remove(engine_path(engine, "tools\\shaders\\prebuilt\\win-x64\\spirv_harness.exe"));
  }

  // A program on the fake PATH (or at `at`) that appends its arguments, one
  // run a line, to "<program>.runs" beside it and then runs `body` (sh).
  // "--version" only answers, as a probe expects.
  fs::path script(std::string_view name, std::string_view body, fs::path at = {}) {
    if (at.empty()) at = tools / name;
    qv::test::write_file(at, fmt::format("#!/bin/sh\n[ \"$1\" = --version ] && exit 0\n"
                                         "printf '%s\\n' \"$*\" >> \"$0.runs\"\n{}\n",
                                         body));
    ::chmod(at.c_str(), 0755);
    return at;
  }
  static std::vector<std::string> runs(const fs::path& program) {
    std::vector<std::string> out;
    const std::string text = qv::test::read_file_text(program.string() + ".runs");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  TaskStep step(size_t index) {
    std::lock_guard lock(ctx.state->mutex);
    return ctx.state->state.steps[index];
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(ctx.state->mutex);
    return ctx.state->state.lines;
  }
  bool has_line(std::string_view text) {
    for (const auto& l : lines())
      if (l == text) return true;
    return false;
  }
  size_t lines_starting(std::string_view text) {
    size_t n = 0;
    for (const auto& l : lines()) n += l.starts_with(text);
    return n;
  }
};

}  // namespace tarnwick::test
