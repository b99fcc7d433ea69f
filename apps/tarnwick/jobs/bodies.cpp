#include "tarnwick/jobs/bodies.h"

#include <fmt/format.h>

#include <exception>

#include "tarnwick/engine/build.h"
#include "tarnwick/engine/translator.h"
#include "tarnwick/engine/icon_stamp.h"
#include "tarnwick/gamedata/boot.h"
#include "tarnwick/gamedata/prepare.h"
#include "tarnwick/pipeline/pipeline_task.h"
#include "tarnwick/jobs/decode.h"
#include "tarnwick/jobs/repair.h"
#include "tarnwick/tasks/runner.h"
#include "tarnwick/tasks/tasks.h"
#include "tarnwick/toolchain/python.h"
#include "tarnwick/toolchain/scan.h"

namespace tarnwick {

namespace {

// The folder check over a copy of the paths as they were when it started.
TaskBody detect_body(const TaskHost& host) {
  return [paths = host.config.paths](TaskCtx ctx) {
    detect_task_thread(ctx, [&] { return prepare_game_data(paths, ctx, ctx.cancel); });
  };
}

TaskBody decode_body(const TaskHost& host) {
  DecodeJob job{*host.report.exefs, [] { return python3_command(); }};
  return [job = std::move(job)](TaskCtx ctx) { decode_task_thread(job, std::move(ctx)); };
}

TaskBody pipeline_body(const TaskHost& host) {
  PipelineJob job{host.report.exefs_dir, host.report.decoded, host.report.segment_checks, host.function_limit,
                  [] { return find_c_compiler(); }};
  return [job = std::move(job)](TaskCtx ctx) { pipeline_task_thread(job, std::move(ctx)); };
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

// The inputs are copied when the task starts; start_task has refused the kind
// without an ExeFS folder and game data.
TaskBody engine_body(const TaskHost& host, const BuildServices& services) {
  const auto& package = host.report.package_in_place();
  return [exefs = *host.report.exefs, game_data = package ? *package : *host.report.romfs,
          add_on = host.report.addon_folder, source = translator_source_from(host.config.paths), &services](TaskCtx ctx) {
    set_translator_source(source);  // config.json's, as it stood when the build started
    auto built = build_game(ctx, services, exefs, game_data, add_on);
    if (built) {
      (void)stamp_game_icon();  // a fresh ravk.exe carries the engine's own icon
      finish_task(*ctx.state, *ctx.log, TaskOutput(EngineBuildOutput{std::move(*built)}));
    } else {
      finish_task(*ctx.state, *ctx.log, std::move(built.error()));
    }
  };
}

// start_task has refused the kind unless the report names one of the two.
TaskBody repair_body(const TaskHost& host) {
  const auto& package = host.report.package_in_place();
  return [game_data = host.repair_package ? *host.repair_package : package ? *package : *host.report.romfs](TaskCtx ctx) {
    repair_task_thread(game_data, std::move(ctx));
  };
}

// How the detect log marks a row: "ok", "info", "warning" or "error".
std::string_view detect_row_word(CheckStatus status) {
  constexpr std::string_view kWords[] = {"ok", "info", "warning", "error"};
  return size_t(status) < 4 ? kWords[size_t(status)] : "error";
}

}  // namespace

void detect_task_thread(const TaskCtx& ctx, const std::function<GameDataReport()>& check) {
  // A fault in the check ends the task with its text instead of taking the
  // launcher down with the thread.
  std::string failure;
  try {
    start_task_step(*ctx.state, 0);
    GameDataReport report = check();
    // The rows go into the log too: a log read later says what was found,
    // not only how many rows there were.
    for (const GameCheck& row : report.checks)
      task_log_write(*ctx.log, fmt::format("{:<7} {}: {}", detect_row_word(row.status), row.label, row.detail));
    set_task_step(*ctx.state, *ctx.log, 0, StepState::Done, fmt::format("{} checks", report.checks.size()));
    finish_task(*ctx.state, *ctx.log, TaskOutput(std::move(report)));
    return;
  } catch (const std::exception& e) {
    failure = fmt::format("internal error: {}", e.what());
  } catch (...) {
    failure = "internal error: unknown panic";
  }
  finish_task(*ctx.state, *ctx.log, std::move(failure));
}

std::function<TaskBody(const TaskHost&)> engine_task_body(const BuildServices& services) {
  return [&services](const TaskHost& host) { return engine_body(host, services); };
}

void install_task_bodies() {
  set_task_body(TaskKind::Detect, detect_body);
  set_task_body(TaskKind::Decode, decode_body);
  set_task_body(TaskKind::Pipeline, pipeline_body);
  set_task_body(TaskKind::Boot, boot_body);
  set_task_body(TaskKind::Engine, engine_task_body(process_build_services()));
  set_task_body(TaskKind::Repair, repair_body);
  set_build_env_source(toolchain_build_env);
}

}  // namespace tarnwick
