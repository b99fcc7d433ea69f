#pragma once
// Every button that starts the engine build, each with the launcher state
// that shows it: the window-free test presses them in headless frames (on
// Windows they start the build), the window test with real X events (on
// Linux they start nothing and say why).

#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "tarnwick/app/app.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/gui/access_tree.h"
#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/tasks/tasks.h"
#include "tarnwick/toolchain/deps.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/nso_writer.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {

struct BuildEntry {
  std::string_view what;
  std::string_view button;  // the button's label
  size_t index = 0;         // among buttons of that label, in drawing order
  // Lays out the launcher folder `launcher` (its engine at engine/ravk-recomp,
  // its data folder data/) and sets `app` up so that the button shows.
  std::function<void(LauncherApp& app, const std::filesystem::path& launcher)> show;
  std::string_view after = {};  // counted only after the node of this name, when given
};

namespace build_entries_detail {

inline std::filesystem::path engine_of(const std::filesystem::path& launcher) {
  return launcher / "engine" / "ravk-recomp";
}

inline void game_data(LauncherApp& app, const std::filesystem::path& launcher) {
  app.game_report.exefs = launcher / "game" / "exefs";
  app.game_report.romfs = launcher / "game" / "romfs";
  std::filesystem::create_directories(*app.game_report.exefs);
  std::filesystem::create_directories(*app.game_report.romfs);
}

// A built game that lacks the hook site of the code mod "Code", and an ExeFS
// patch that would change main: both of the Mods page's prompts show.
inline void mods_wanting_a_build(LauncherApp& app, const std::filesystem::path& launcher) {
  const auto engine = make_stand_in_engine(engine_of(launcher));
  game_data(app, launcher);
  qv::test::NsoContents c;
  c.text.bytes.assign(0x100, 0);
  c.text.memory_offset = 0x1000;
  for (size_t i = 0; i < 8; ++i) c.module_id[i] = static_cast<uint8_t>(0xA0 + i);
  qv::Bytes main = qv::test::write_nso(c);
  qv::store_le<uint32_t>(main.data() + 0x18, 0x4000);
  qv::test::write_file(engine / "game" / "dump" / "exefs" / "main", main);
  qv::test::write_file(base_sites_path(engine), "# base\ninline 0x7100001000\n");
  qv::test::write_file(built_game_exe_path(engine).parent_path() / "ravk.sites", "# base\ninline 0x7100001000\n");
  const auto mods = launcher / "data" / "play" / "mods";
  qv::test::write_file(mods / "Code" / "exefs" / "mod.dll", "dll");
  qv::test::write_file(mods / "Code" / "exefs" / "mod.sites", "@nsobid A0A1A2A3A4A5A6A7\ninline 0x7100002000\n");
  // An IPS patch of two bytes at 0x100 for main's build id.
  std::string ips = "PATCH";
  for (char b : {'\0', '\x01', '\0', '\0', '\x02'}) ips += b;
  ips += "abEOF";
  qv::test::write_file(mods / "Patch" / "exefs" / "A0A1A2A3A4A5A6A70000000000000000.ips", ips);
  app.page = Page::Mods;
}

}  // namespace build_entries_detail

inline std::vector<BuildEntry> build_entries() {
  using namespace build_entries_detail;
  namespace fs = std::filesystem;
  const auto built = [](LauncherApp& app, const fs::path& launcher) {
    make_stand_in_engine(engine_of(launcher), {.built = true});
    qv::test::write_file(launcher / "data" / "play" / "ravk.ini", "[engine]\n");  // the run folder of that build
    game_data(app, launcher);
  };
  const auto not_built = [](LauncherApp& app, const fs::path& launcher) {
    make_stand_in_engine(engine_of(launcher));
    game_data(app, launcher);
  };
  return {
      {"Mods: the ExeFS patches' prompt", "Build the game now", 0, mods_wanting_a_build},
      {"Mods: the hook sites' prompt", "Build the game now", 1, mods_wanting_a_build},
      {"the Error toast of a failed build", "Build again", 0,
       [=](LauncherApp& app, const fs::path& launcher) {
         not_built(app, launcher);
         show_action_toast(app, "Building the game: failed", Tone::Error, ToastAction::BuildAgain);
       }},
      {"the Build status popup, not built", "Build the game", 0,
       [=](LauncherApp& app, const fs::path& launcher) {
         not_built(app, launcher);
         app.overview_popup = OverviewPopup::BuildStatus;
       }},
      {"the Build status popup, built", "Rebuild the game", 0,
       [=](LauncherApp& app, const fs::path& launcher) {
         built(app, launcher);
         app.overview_popup = OverviewPopup::BuildStatus;
       }},
      {"Troubleshooter's common fixes", "Repair the game build", 0,
       [=](LauncherApp& app, const fs::path& launcher) {
         built(app, launcher);
         app.page = Page::Troubleshooter;
       }},
      {"Troubleshooter's readiness checklist", "Build", 0,
       [=](LauncherApp& app, const fs::path& launcher) {
         not_built(app, launcher);
         app.page = Page::Troubleshooter;
       },
       "Game build"},
      {"the first-run guide's build step", "Build the game", 0,
       [=](LauncherApp& app, const fs::path& launcher) {
         not_built(app, launcher);
         app.config.onboarding = Onboarding{.completed = false, .dismissed = false, .step = 3, .introduced = true};
       }},
      {"the Overview hero, built", "Rebuild", 0,
       [=](LauncherApp& app, const fs::path& launcher) {
         built(app, launcher);
         app.page = Page::Overview;
       }},
  };
}

// The entry's button in `tree`, or null.
inline const gui::AccessNode* entry_button(const gui::AccessTree& tree, const BuildEntry& entry) {
  bool counting = entry.after.empty();
  size_t seen = 0;
  for (const auto& n : tree.nodes()) {
    if (!counting) {
      counting = n.name == entry.after;
      continue;
    }
    if (n.role == gui::Role::Button && n.name == entry.button && seen++ == entry.index) return &n;
  }
  return nullptr;
}

// Whether some node of `tree` is named `text` or shows it when pointed at.
inline bool tree_shows(const gui::AccessTree& tree, std::string_view text) {
  for (const auto& n : tree.nodes())
    if (n.name == text || n.hover == text) return true;
  return false;
}

// The slots of engine tasks the app holds.
inline size_t engine_tasks(const LauncherApp& app) {
  size_t n = 0;
  for (const TaskSlot& slot : app.tasks) n += slot.kind == TaskKind::Engine;
  return n;
}

}  // namespace tarnwick::test
