#include "tarnwick/tasks/bodies.h"

#include <fmt/format.h>

#include "tarnwick/gamedata/prepare.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

namespace {

// The folder check over a copy of the paths as they were when it started.
TaskBody detect_body(const TaskHost& host) {
  return [paths = host.config.paths](TaskCtx ctx) {
    start_task_step(*ctx.state, 0);
    GameDataReport report = prepare_game_data(paths, ctx, ctx.cancel);
    set_task_step(*ctx.state, *ctx.log, 0, StepState::Done, fmt::format("{} checks", report.checks.size()));
    finish_task(*ctx.state, *ctx.log, TaskOutput(std::move(report)));
  };
}

}  // namespace

void install_task_bodies() { set_task_body(TaskKind::Detect, detect_body); }

}  // namespace tarnwick
