/*
 * Shows whether ReShade's Vulkan layer is installed, allowed for the built game and switched on,
 * and offers its setup, presets and files. Each frame the facts are read from disk into one state
 * value, from which the header, the paragraph and the file buttons follow. The load switch is
 * copied out of the config, edited by the drawer and written back at the end. The setup runs as a
 * process of its own that outlives the launcher, and the chosen preset is remembered between
 * frames.
 */
#include "tarnwick/pages/reshade_drawer.h"

#include <array>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "qv-core/bytes.h"
#include "qv-platform/environment.h"
#include "qv-platform/known_folders.h"
#include "qv-platform/open_folder.h"
#include "tarnwick/tasks/activity.h"
#include "qv-platform/process.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/reshade.h"
#include "tarnwick/pages/graphics.h"
#include "tarnwick/app/services.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/option_rows.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

using ui::Family;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReshadeWebsite = "https://reshade.me";

// The link itself is examined and not its target, so a symbolic link to a file does not count. A
// missing path gives false, not an exception.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

std::string_view trim(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  // Blank text has to leave here: substr throws when given npos as its start.
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// Changes only A to Z, whatever the locale; the bytes of other UTF-8 characters pass unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Removes all quotes at either end, paired or not.
std::string_view unquote(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Trimmed, unquoted, backslashes for slashes, ASCII lower case: how ReShadeApps.ini entries compare.
std::string apps_form(std::string_view s) {
  // Trimming comes first because blanks outside the quotes would hide them from unquote. An entry
  // such as "C:/Games/RAVK.exe" in quotes becomes c:\games\ravk.exe.
  std::string out = ascii_lower(unquote(trim(s)));
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// Gives the path without testing that the game is there; callers that need the file look for
// themselves.
std::optional<fs::path> built_game() {
  const auto engine = locate_engine();
  if (!engine) return std::nullopt;
  return built_game_exe_path(*engine);
}

// The chosen preset of each toolkit, by the drawer's id: it lasts while the toolkit does.
std::string& chosen_preset_memory(ImGuiID id) {
  // Map entries stay where they are when others are added, so the returned reference remains
  // valid. A new key starts as an empty string, which reshade_section takes as no choice made yet.
  static std::map<std::pair<const void*, ImGuiID>, std::string> memory;
  return memory[{ImGui::GetCurrentContext(), id}];
}

// Returns true only when an entry other than the selected one was chosen; otherwise `picked` is
// left as it was.
bool text_combo(std::string_view id, std::string_view face, std::span<const std::string> entries,
                std::string_view selected, std::string& picked) {
  const std::string label = "##" + std::string(id);
  const ImGuiID combo_id = ImGui::GetID(label.c_str());
  // Opens the list on a request from the recorded tree, without a mouse click. The popup id must
  // be formed just as BeginCombo forms it, or the popup opened here would not be the one it looks
  // for.
  if (gui::GuiContext::current().tree().take_request(combo_id)) ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, combo_id));
  if (ui::Row* row = ui::current_row()) row->place(170);
  ImGui::SetNextItemWidth(170);
  // BeginCombo needs a terminated string, which a string_view does not promise.
  const std::string face_text(face);
  bool changed = false;
  if (ImGui::BeginCombo(label.c_str(), face_text.c_str())) {
    for (const std::string& e : entries) {
      bool hit = ImGui::Selectable(e.c_str(), e == selected);
      ui::Response r;
      r.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      r.id = ImGui::GetItemID();
      // A request from the tree counts as a click. The |= evaluates both sides, so the request is
      // taken even when the mouse has already hit the entry.
      hit |= gui::GuiContext::current().tree().take_request(r.id);
      ui::record(r, gui::Role::Option, e, gui::Action::Click, true, {}, e == selected);
      if (hit && e != selected) {
        picked = e;
        changed = true;
      }
    }
    // ImGui allows EndCombo only after BeginCombo has returned true, so it stays inside the
    // branch.
    ImGui::EndCombo();
  }
  ui::Response box;
  box.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  box.id = combo_id;
  ui::record(box, gui::Role::Button, id, gui::Action::Click, true, face_text);
  return changed;
}

}  // namespace

fs::path reshade_folder() {
  const std::optional<std::string> data = qv::platform::env_text("ProgramData");
  // An empty variable is treated like an unset one; otherwise the result would be a relative path
  // below the working folder.
  return fs::path(data && !data->empty() ? *data : std::string("C:\\ProgramData")) / "ReShade";
}

// Looks through every "apps" line, in whatever section it stands, and compares whole paths. The
// line Apps=C:\a.exe,D:/Game/RAVK.exe allows D:\Game\ravk.exe, but not a ravk.exe in another
// folder.
bool reshade_apps_allow(std::string_view text, const fs::path& game) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::string want = apps_form(game.string());
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // Trimming also takes off the carriage return of a Windows line ending. On a last line without
    // a newline, `end` is npos and substr takes all that is left.
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || ascii_lower(trim(line.substr(0, eq))) != "apps") continue;
    std::string_view items = line.substr(eq + 1);
    while (true) {
      // Without a further comma the rest of the line is one item, so the last entry is compared
      // before the loop ends.
      const size_t comma = items.find(',');
      if (apps_form(items.substr(0, comma)) == want) return true;
      if (comma == std::string_view::npos) break;
      items.remove_prefix(comma + 1);
    }
  }
  return false;
}

ReshadeState reshade_state() {
  ReshadeState s;
  const fs::path folder = reshade_folder();
  // The manifest is required besides the DLL, which may lie in the folder itself or in its
  // ReShade64 subfolder.
  s.installed = (regular_file(folder / "ReShade64.dll") || regular_file(folder / "ReShade64" / "ReShade64.dll")) &&
                regular_file(folder / "ReShade64.json");
  const std::optional<fs::path> game = built_game();
  // Without a located engine there is no executable to look up and no folder to search, so the
  // remaining fields keep their initial values.
  if (!game) return s;
  if (s.installed)
    if (auto apps = qv::read_text_file(folder / "ReShadeApps.ini")) s.allowed = reshade_apps_allow(*apps, *game);
  s.ini_present = regular_file(game->parent_path() / "ReShade.ini");
  s.log_present = regular_file(game->parent_path() / "ReShade.log");
  return s;
}

std::string_view reshade_header_status(const ReshadeState& s, bool load_reshade) {
  // The first unmet condition decides, so a missing ReShade reads "not installed" even when the
  // switch is off as well.
  if (!s.installed) return "not installed";
  if (!s.allowed) return "installed \u00b7 not enabled for this build";
  if (!load_reshade) return "installed \u00b7 off in Tarnwick";
  if (!s.ini_present) return "installed \u00b7 no ReShade.ini yet";
  return "installed \u00b7 ready";
}

ReshadeParagraph reshade_status_paragraph(const ReshadeState& s, bool load_reshade) {
  if (!s.installed)
    return {"No ReShade64.dll and manifest were found in %ProgramData%\\ReShade. Run the official setup, choose this "
            "build's ravk.exe, then select Vulkan.",
            Tone::Warning};
  if (!s.allowed)
    return {"ReShade is installed, but this build's ravk.exe is not in ReShadeApps.ini. Run setup for this "
            "executable; it adds the allowlist entry.",
            Tone::Warning};
  if (!s.ini_present) return {"The layer will load; ReShade.ini is created the first time the game runs.", Tone::Plain};
  if (!load_reshade)
    return {"ReShade is installed and allowed for this executable, but Tarnwick disables it for the next start.",
            Tone::Plain};
  // A log beside the game is taken as the sign that the layer has been loaded before.
  if (s.log_present)
    return {"ReShade has loaded for this game before. Press Home in game to open its overlay; effect packs come from "
            "the setup's download step, and a preset is what those effects are saved as.",
            Tone::Success};
  return {"ReShade is installed and allowed for this executable. Press Home in game to open its overlay; Tarnwick "
          "also clears the modifier rule 6.8 adds to that key.",
          Tone::Success};
}

std::optional<std::string> current_reshade_preset(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The key must open the line in exactly this spelling; an indented or differently cased one is
    // skipped. The first match decides the result.
    if (!line.starts_with("PresetPath=")) continue;
    std::string value(unquote(trim(line.substr(line.find('=') + 1))));
    // Forward slashes separate folders on every platform, so filename() below finds the last part:
    // .\Presets\Vivid.ini becomes ./Presets/Vivid.ini and then "Vivid".
    for (char& c : value)
      if (c == '\\') c = '/';
    std::string name = fs::path(value).filename().string();
    // The preset list holds stems: "Vivid.ini" is the entry "Vivid".
    if (name.size() > 4 && ascii_lower(name.substr(name.size() - 4)) == ".ini") name.resize(name.size() - 4);
    // A path that ends in a slash has no file name, and the caller then gets no preset instead of
    // an empty one.
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

std::optional<fs::path> find_reshade_setup() {
  std::vector<fs::path> candidates;
  if (const auto home = qv::platform::known_folder(qv::platform::KnownFolder::UserProfile))
    for (const char* sub : {"Downloads", "Desktop"}) candidates.push_back(*home / sub);
  // The launcher's working folder last (the setup is only run once the player confirms it).
  std::error_code cwd_ec;
  if (fs::path cwd = fs::current_path(cwd_ec); !cwd_ec) candidates.push_back(std::move(cwd));
  // The first match ends the search, so Downloads wins over Desktop. Within one folder the order
  // is whatever the directory listing gives.
  for (const fs::path& folder : candidates) {
    std::error_code ec;
    // Errors go into `ec`: a missing or unreadable folder ends this loop without an exception and
    // the next folder is tried. Subfolders are not entered.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = ascii_lower(it->path().filename().string());
      if (name.starts_with("reshade_setup") && name.ends_with(".exe")) return it->path();
    }
  }
  return std::nullopt;
}

void run_reshade_setup(LauncherApp& app, WidgetServices& services) {
  // A program found on the disk is only offered: the user confirms it in the dialog.
  static constexpr std::array<std::string_view, 1> kExe = {"exe"};
  const std::optional<fs::path> found = find_reshade_setup();
  // The file that was found only prefills the dialog. Closing the dialog without a choice ends the
  // action without a message.
  const std::optional<fs::path> chosen =
      services.choose_file("ReShade Setup", kExe, "Choose ReShade Setup", found.value_or(fs::path()));
  if (!chosen) return;
  std::error_code exists_ec;
  // The file may have gone since it was listed, so the choice is checked before anything is
  // started.
  if (!fs::is_regular_file(*chosen, exists_ec)) {
    show_toast(app, fmt::format("{} is not there", chosen->string()), Tone::Error);
    return;
  }
  const auto engine = locate_engine();
  if (!engine) {
    show_toast_str(app, "the engine was not found", Tone::Error);
    return;
  }
  const fs::path game = built_game_exe_path(*engine);
  std::error_code ec;
  // The setup is given this path as the program to configure, so the game has to be built first.
  if (!fs::exists(game, ec)) {
    show_toast_str(app, "the game is not built yet: build it before setting up ReShade", Tone::Error);
    return;
  }
  qv::platform::ProcessOptions options;
  options.argv = {chosen->string(), game.string(), "--api", "vulkan"};
  options.output = qv::platform::OutputMode::Inherit;
  options.outlives_launcher = true;  // the player's installer goes on by itself
  auto started = qv::platform::Process::start(std::move(options));
  if (!started) {
    show_toast(app, fmt::format("starting {}: {}", chosen->string(), started.error().message()), Tone::Error);
    return;
  }
  started->release();
  // Waits for the ini that belongs beside the game. The result is dropped on purpose: the setup is
  // already open, and the message below holds whether or not the wait began.
  if (game.has_parent_path()) (void)start_reshade_wait(game.parent_path() / "ReShade.ini");
  show_toast_str(app,
                 "ReShade setup opened for ravk.exe. Choose Vulkan, effects and any add-ons there; Windows will ask for "
                 "permission to register the layer.",
                 Tone::Success);
}

void reshade_setup_section(const Palette& p, LauncherApp& app, WidgetServices& services,
                           const std::optional<fs::path>& game_folder, bool ini_present, bool log_present) {
  ui::Row row(true);
  const ui::Response setup = action_button(p, "Set up ReShade\u2026", true, false);
  ui::tooltip(setup, "Opens the official ReShade setup for this build with Vulkan preselected. Windows asks for "
                     "administrator approval when it registers the layer.");
  if (setup.clicked) run_reshade_setup(app, services);
  if (action_button(p, "ReShade website", true, false).clicked) services.open_url(kReshadeWebsite);
  std::error_code ec;
  // The order of the conditions matters: action_button draws as well as tests, so the folder has
  // to be checked first for the button to stay hidden.
  if (game_folder && fs::is_directory(*game_folder, ec) &&
      action_button(p, "Open game folder", true, false).clicked)
    open_folder_or_say(*game_folder);
  if (game_folder && ini_present && action_button(p, "Open ReShade.ini", true, false).clicked)
    reveal_file_or_say(*game_folder / "ReShade.ini");
  if (game_folder && log_present && action_button(p, "Open ReShade log", true, false).clicked)
    reveal_file_or_say(*game_folder / "ReShade.log");
}

void reshade_section(const Palette& p, std::string_view title, std::string_view status, bool& load_reshade,
                     const ReshadeState& state, LauncherApp& app, WidgetServices& services) {
  (void)title;  // drawn by the drawer's header
  (void)status;
  ui::label("ReShade adds its own post-processing layer and presets. Its Vulkan layer is installed once for Windows, "
            "then ReShadeApps.ini decides which executables load it. The official setup tool writes both; Tarnwick "
            "opens it for this build's ravk.exe with Vulkan preselected. Nothing from ReShade is bundled.",
            {Family::Proportional, 12.5f, p.text_secondary});
  option_row(p, "Load ReShade",
             "On lets the installed ReShade layer apply its presets while playing. Off sets the Vulkan loader's "
             "disable variable for this game only; it does not uninstall ReShade or touch other games.",
             toggle_control(p, load_reshade, "Load ReShade"));
  ui::space(4);
  option_divider(p);
  ui::space(8);
  // Built after the switch has been drawn, so the paragraph follows a click at once; the header's
  // status was worked out earlier and follows in the next frame.
  const ReshadeParagraph para = reshade_status_paragraph(state, load_reshade);
  ui::label(para.text, {Family::Proportional, 12.5f, para.colour == Tone::Plain ? p.text_secondary : tone_color(p, para.colour)});
  ui::space(8);
  const std::optional<fs::path> game_folder = game_exe_dir();
  const std::vector<std::string> presets = list_reshade_presets();
  // With no presets to offer, the whole row and its hint are left out.
  if (!presets.empty()) {
    std::optional<std::string> current;
    if (game_folder)
      if (auto ini = qv::read_text_file(*game_folder / "ReShade.ini")) current = current_reshade_preset(*ini);
    std::string& remembered = chosen_preset_memory(ImGui::GetID("reshade-preset"));
    // A choice remembered from an earlier frame outranks the preset named in ReShade.ini, which
    // serves only as the starting value. With neither, the box shows "Choose…".
    std::string chosen = !remembered.empty() ? remembered : current.value_or("");
    {
      ui::Row row(false);
      ui::label("Preset", {Family::Semibold, 11.0f, p.text, ui::Wrap::None});
      std::string picked;
      if (text_combo("Preset", chosen.empty() ? std::string_view("Choose\u2026") : std::string_view(chosen), presets,
                     chosen, picked))
        chosen = picked;
      // Disabled until there is a preset to apply. A pick made in this frame is already in
      // `chosen`, so the button acts on what the user sees.
      if (action_button(p, "Apply preset", !chosen.empty(), false).clicked) {
        if (auto message = apply_reshade_preset(chosen))
          show_toast(app, std::move(*message), Tone::Success);
        else
          show_toast(app, message.error().text(), Tone::Error);
      }
    }
    // Keeps the starting value from ReShade.ini too, so from the next frame on the remembered name
    // is used and a later change to that file does not move the selection.
    remembered = chosen;
    ui::label(state.ini_present ? "Copied beside ravk.exe. In game, F3 steps to the next preset, F4 to the previous "
                                  "one, and Home opens ReShade's overlay."
                                : "ReShade.ini is written the first time the game runs with ReShade on; the preset can "
                                  "be applied then.",
              {Family::Proportional, 11.5f, p.text_muted});
  }
  ui::space(8);
  reshade_setup_section(p, app, services, game_folder, state.ini_present, state.log_present);
  ui::space(4);
  ui::label("Use the Add-on build if you want ReShade add-ons: it loads .addon64 files from beside ravk.exe. Presets "
            "and shader packs also live there. Depth-based effects depend on the depth buffer the engine exposes, "
            "which is not guaranteed.",
            {Family::Proportional, 12.0f, p.text_muted});
}

void reshade_drawer(LauncherApp& app, const Palette& p) {
  ShellServices services(app);
  // Read even while the drawer is closed, because its header shows the status.
  const ReshadeState state = reshade_state();
  bool load = app.config.graphics.re_shade;
  const std::string_view status = reshade_header_status(state, load);
  settings_drawer(p, kReshadeDrawer, false, [&](bool& open) {
    section_drawer_header(p, "ReShade (optional)", status, open);
    if (!open) return;
    drawer_rule(p);
    reshade_section(p, "ReShade (optional)", status, load, state, app, services);
  });
  // Written back on every path: with the drawer closed, `load` still holds the value it was given
  // above, so the setting stays as it was.
  app.config.graphics.re_shade = load;
}

}  // namespace tarnwick
