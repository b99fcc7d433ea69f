#include "tarnwick/pages/recompile.h"

namespace tarnwick {

void recompile_pipeline_view(std::string_view, const Palette&, LauncherApp&, bool) {}
void recompile_run_button(const Palette&, LauncherApp&, bool) {}
void functions_to_recover_slider(const Palette&, uint64_t&, bool) {}
void pipeline_cancel_button(const Palette&, LauncherApp&) {}
void pipeline_step_row(const Palette&, size_t, const TaskStep&, std::chrono::steady_clock::time_point) {}
std::string pipeline_step_elapsed(const TaskStep&, std::chrono::steady_clock::time_point) { return {}; }
void pipeline_step_detail(const Palette&, std::string_view) {}
std::vector<TaskStep> pipeline_steps_shown(const LauncherApp&) { return {}; }
bool decoded_module_ready(const GameDataReport&) { return false; }
void recompile_last_run_card(std::string_view, const Palette&, const PipelineSummary&) {}
void lift_stat_tiles(const Palette&, const qv::lift::LiftReport&) {}
void run_output_row(const Palette&, const std::filesystem::path&) {}
void recompile_log_card(std::string_view, const Palette&, std::span<const std::string>,
                        const std::optional<std::filesystem::path>&) {}
void log_lines(const Palette&, std::span<const std::string>) {}

}  // namespace tarnwick
