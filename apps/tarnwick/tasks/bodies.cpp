#include "tarnwick/tasks/bodies.h"

#include "tarnwick/gamedata/boot.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

namespace {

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

void install_task_bodies() { set_task_body(TaskKind::Boot, boot_body); }

}  // namespace tarnwick
