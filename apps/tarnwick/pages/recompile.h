#pragma once
// The Recompilation page's cards: the pipeline with its nine steps live, the
// summary of the last completed run and the log of the last finished task.
// The router draws each inside a section card and passes its caption.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarnwick/app/app.h"
#include "tarnwick/tasks/tasks.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// `running`: a pipeline task is not finished (the router works it out).
void recompile_pipeline_view(std::string_view caption, const Palette& p, LauncherApp& app, bool running);
void recompile_run_button(const Palette& p, LauncherApp& app, bool running);
void functions_to_recover_slider(const Palette& p, uint64_t& functions_to_recover, bool running);
void pipeline_cancel_button(const Palette& p, LauncherApp& app);
void pipeline_step_row(const Palette& p, size_t index, const TaskStep& step, std::chrono::steady_clock::time_point now);
// "1.25s" for a finished step, "4.0s" for the active one so far, else empty.
std::string pipeline_step_elapsed(const TaskStep& step, std::chrono::steady_clock::time_point now);
void pipeline_step_detail(const Palette& p, std::string_view detail);
// The running pipeline's steps, or the nine steps pending.
std::vector<TaskStep> pipeline_steps_shown(const LauncherApp& app);
// The decoded module is there and every segment matches its header.
bool decoded_module_ready(const GameDataReport& report);

void recompile_last_run_card(std::string_view caption, const Palette& p, const PipelineSummary& run);
void lift_stat_tiles(const Palette& p, const qv::lift::LiftReport& lift);
void run_output_row(const Palette& p, const std::filesystem::path& output);

void recompile_log_card(std::string_view caption, const Palette& p, std::span<const std::string> lines,
                        const std::optional<std::filesystem::path>& log);
void log_lines(const Palette& p, std::span<const std::string> lines);

}  // namespace tarnwick
