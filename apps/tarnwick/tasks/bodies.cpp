#include "tarnwick/tasks/bodies.h"

#include <fmt/format.h>

#include "tarnwick/gamedata/boot.h"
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

// The job is copied from the report and the settings when the task starts.
TaskBody boot_body(const TaskHost& host) {
  return [job = boot_job(host.config, host.report)](TaskCtx ctx) {
    BootResult result = boot_run(job, ctx);
    if (auto* output = std::get_if<BootOutput>(&result))
      finish_task(*ctx.state, *ctx.log, TaskOutput(std::move(*output)));
    else
      finish_task(*ctx.state, *ctx.log, std::move(std::get<std::string>(result)));
  };
}

}  // namespace

void install_task_bodies() {
  set_task_body(TaskKind::Detect, detect_body);
  set_task_body(TaskKind::Boot, boot_body);
}

}  // namespace tarnwick
