#include "tarnwick/pages/troubleshoot.h"

#include "qv-platform/open_folder.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/widgets/cards.h"

namespace tarnwick {

void setup_readiness_checklist(std::string_view caption, const Palette& p, LauncherApp& app,
                               const ReadinessInputs& inputs) {
  if (!caption.empty()) {
    section_caption(p.accent, caption);
    ui::space(8);
  }
  if (checklist_row(p, inputs.game_files_tone, "Game files", inputs.game_files_detail, "Game Setup"))
    app.page = Page::GameSetup;
  if (checklist_row(p, inputs.tools_tone, "Build tools", inputs.tools_detail, "Requirements"))
    app.page = Page::Requirements;
  // With the game data chosen the button would build; where the game cannot
  // be built here, the row says why and its button waits.
  const GameDataReport& r = app.game_report;
  const bool data_chosen = r.exefs && (r.romfs || r.nup_package);
  const auto refusal = inputs.game_built || !data_chosen ? std::nullopt : engine_build_refusal();
  if (checklist_row(p, inputs.game_built ? Tone::Success : Tone::Plain, "Game build",
                    refusal ? *refusal : std::string_view(inputs.build_detail), inputs.game_built ? "Overview" : "Build",
                    !refusal)) {
    if (inputs.game_built) {
      app.page = Page::Overview;
    } else if (!data_chosen) {
      app.page = Page::GameSetup;
      show_toast_str(app, "Choose your game data first; the build uses your own dump.", Tone::Warning);
    } else {
      start_app_task(app, TaskKind::Engine);
    }
  }
  // The folders open whether or not they exist yet; the file manager says what it makes of them.
  if (checklist_row(p, Tone::Plain, "Task logs", inputs.logs_detail, "Open"))
    open_folder_or_say(logs_dir());
  if (checklist_row(p, Tone::Plain, "Saves", inputs.saves_detail, "Open") && inputs.save_folder) {
    std::error_code ec;
    std::filesystem::create_directories(*inputs.save_folder, ec);
    open_folder_or_say(*inputs.save_folder);
  }
}

}  // namespace tarnwick
