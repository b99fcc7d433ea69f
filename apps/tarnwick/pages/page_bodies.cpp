/*
 * Puts together the bodies of the game setup, recompilation, standard graphics, audio and game log
 * pages from card and section functions. Each body fixes the order of its cards and, where a card
 * depends on a report, on log lines or on the engine's settings, leaves it out when those are
 * absent. The cards work on app.config and the reports in `app` directly. Where a card's result
 * affects what follows, it comes back through a local variable and is applied once the card has
 * closed.
 */
#include "tarnwick/pages/page_bodies.h"

#include <cstdint>

#include <fmt/format.h>

#include "tarnwick/engine/graphics_changes.h"
#include "tarnwick/engine/settings_readback.h"
#include "tarnwick/pages/audio.h"
#include "tarnwick/pages/graphics.h"
#include "tarnwick/pages/log.h"
#include "tarnwick/pages/recompile.h"
#include "tarnwick/pages/setup.h"
#include "tarnwick/pages/update_explainer.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/services.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

void game_setup_body(LauncherApp& app, const Palette& p) {
  ShellServices services(app);
  const GameDataReport& report = app.game_report;
  // Set inside the card and acted on after it, so the detection task does not start in the middle
  // of drawing the section.
  bool start_detect = false;
  section_card(p, "Game data", [&](std::string_view h) { start_detect = setup_game_data_section(h, p, app, services); });
  if (start_detect) start_app_task(app, TaskKind::Detect);
  // Only a package read in place has packed files the game cannot read.
  if (report.package_in_place())
    section_card(p, "Game folder check", [&](std::string_view h) { game_folder_check_card(h, p, app); });
  section_card(p, "Validation", [&](std::string_view h) { validation_card(h, p, report.checks); });
  // Either one is enough for this row, whereas the modules card further down needs the folder
  // itself.
  if (report.exefs_dir || report.title) {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    title_and_decode_row(p, app);
    ui::Response grid;
    // The row is measured after drawing: from the cursor before it to the right edge and the
    // cursor's new height. This response exists only for the record and takes no input.
    grid.rect = ImRect(start, ImVec2(ui::avail_right(), ImGui::GetCursorScreenPos().y));
    ui::record(grid, gui::Role::Row, "Title and decoded module", gui::Action::None);
  }
  if (report.exefs_dir)
    section_card(p, "Executable modules",
                 [&](std::string_view h) { executable_modules_card(h, p, report.exefs_dir); });
  section_card(p, "Profile and region", [&](std::string_view h) {
    profile_and_region_card(h, p, app.config.system.language, app.config.system.user_name);
  });
  section_card(p, "Engine folder", [&](std::string_view h) { engine_folder_card(h, p, app, services); });
  section_drawer(p, "updating", "Updating Tarnwick", "what to keep, and why nothing is rebuilt",
                 [&](bool& open, std::string_view h, std::string_view sub) {
                   update_explainer_drawer(open, p, h, sub);
                 });
  section_card(p, "Save data", [&](std::string_view h) { save_data_note(h, p); });
  section_card(p, "Runtime", [&](std::string_view h) {
    runtime_card(h, p, app.config.runtime.max_steps, app.config.runtime.heap_mib);
  });
}

void recompilation_body(LauncherApp& app, const Palette& p) {
  // Taken before the card is drawn, so a run started while drawing it shows as running from the
  // next frame on.
  const bool running = task_running(app, TaskKind::Pipeline);
  section_card(p, "Pipeline", [&](std::string_view h) { recompile_pipeline_view(h, p, app, running); });
  if (app.pipeline_report)
    section_card(p, "Last run", [&](std::string_view h) { recompile_last_run_card(h, p, *app.pipeline_report); });
  // No lines means no card, not an empty one.
  if (!app.last_pipeline_lines.empty())
    section_card(p, "Log", [&](std::string_view h) {
      recompile_log_card(h, p, app.last_pipeline_lines, app.last_pipeline_lines_log);
    });
}

void standard_graphics_view(LauncherApp& app, const Palette& p) {
  Graphics& g = app.config.graphics;
  warning_card(p,
               "Presets change only the picture and frame cap; your resolution, display mode and saves stay as they "
               "are. Advanced mode adds upscaler DLLs, frame generation, ReShade and shader-compile tuning.");
  // kNoPreset stands for no choice in this frame; the section replaces it when a preset is picked,
  // and apply_chosen_preset is called either way.
  uint8_t chosen = kNoPreset;
  settings_card(p, [&] { graphics_presets_section(p, "Presets", chosen, g); }, "Presets");
  // Applied before the next cards draw, so they already show the preset's values.
  apply_chosen_preset(app, chosen);
  settings_card(
      p, [&] { standard_display_section(p, "Display", g.resolution, g.display_mode, g.vsync, g.frame_limit); },
      "Display");
  // Built after the preset has been applied, so the text matches the values shown next to it.
  const std::string scale_help = render_scale_help(g);
  settings_card(
      p,
      [&] {
        standard_picture_section(p, "Picture", g.render_scale, g.upscaling, g.sharpening, g.shader_precompile,
                                 scale_help);
      },
      "Picture");
  ui::space(5);
  ui::Row row;
  show_advanced_graphics(app, p);
}

// The object returned by read_engine_settings lives until this call has finished, so the raw
// pointer is good for the length of audio_sections and must not be kept beyond it.
void audio_body(LauncherApp& app, const Palette& p) { audio_sections(app, p, read_engine_settings().get()); }

// `engine` may be null; the page then ends after the Output and Mix cards, which need only the
// launcher's own config.
void audio_sections(LauncherApp& app, const Palette& p, const EngineSettings* engine) {
  Audio& a = app.config.audio;
  warning_card(p,
               "The game opens its audio renderer and runs on its 5 ms audio clock, but voices are not mixed to your "
               "speakers yet. Master volume is written to the engine's controls.ini before every start; the three "
               "buses wait for mixing.");
  settings_card(p, [&] { audio_device_section(p, "Output", a.device, a.buffer_ms); }, "Output");
  settings_card(p, [&] { audio_mix_section(p, "Mix", a.master, a.music, a.effects, a.voice); }, "Mix");
  if (!engine) return;
  // Runs after the Mix card, so a master volume changed in this frame is already the one compared
  // with the engine's values.
  const SyncState state = diff_engine_ini_settings(audio_sync_keys(a.master), engine->raw);
  constexpr std::string_view kTitle = "What the game will start with";
  // Made once and used twice, for the drawer's heading and for the section inside it.
  const std::string status = engine_master_text(engine->volume);
  settings_drawer(
      p, kAudioLiveDrawer, false,
      [&](bool& open) { audio_live_section(p, open, kTitle, status, engine->volume, state); }, kTitle, status);
}

void game_log_body(LauncherApp& app, const Palette& p) {
  section_card(p, {}, [&](std::string_view) {
    // The log has one place at a time: while it is popped out, the page shows a notice instead of
    // a second view.
    if (app.log_view.popped_out)
      log_popped_out_notice(p, app.log_view.popped_out);
    else
      log_page(app, p, false);
  });
}

}  // namespace tarnwick
