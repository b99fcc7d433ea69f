/*
 * Draws the rows that switch, add and import cheat codes and tables, and the card that finds units
 * in the running game. Adding or importing a file clears cheats_loaded, so that the folder is read
 * again, and reports through a toast. The unit cheats take several frames: unit_finder_row starts
 * a search thread, adopt_unit_search takes its result, unit_grid_rows edits the switches kept by
 * address, and unit_cheats_panel hands the resulting list to the live cheats under their mutex.
 */
#include "tarnwick/pages/cheat_panels.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-platform/open_folder.h"
#include "tarnwick/tasks/activity.h"
#include "qv-platform/thread.h"
#include "tarnwick/cheats/unit_record.h"
#include "tarnwick/cheats/unit_scan.h"
#include "tarnwick/mods/mods.h"
#include "tarnwick/pages/cheats.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/grid.h"
#include "tarnwick/widgets/text_field.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

// u8string gives char8_t text, which the messages cannot take directly, so its UTF-8 bytes are
// copied into a plain string.
std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

constexpr size_t kUnitFinderStack = 1 << 20;

}  // namespace

// ---------------------------------------------------------------- Atmosphere rows

void code_switch_row(const CheatCode& code, const Palette& p, std::vector<std::string>& enabled, bool& changed) {
  ui::Row row(false, 8);
  ui::space(12);
  // A master code has no switch of its own: this branch returns without touching enabled or
  // changed.
  if (code.master) {
    tone_badge(p, "master", Tone::Info);
    const ui::Response name = ui::label(code.name, {ui::Family::Proportional, 13.0f, p.text_secondary, ui::Wrap::None});
    ui::tooltip(name, "Runs whenever any code of this file is on");
    return;
  }
  // The switch state is derived from the list of names on each call. std::erase removes every
  // entry equal to the name, so switching off leaves no duplicate behind.
  bool on = std::find(enabled.begin(), enabled.end(), code.name) != enabled.end();
  if (toggle_switch(p, on, code.name).changed) {
    if (on)
      enabled.push_back(code.name);
    else
      std::erase(enabled, code.name);
    changed = true;
  }
  ui::label(code.name, {ui::Family::Proportional, 13.0f, p.text, ui::Wrap::None});
  // The count alone reads as nothing to a player: the hover says what it counts.
  const ui::Response size =
      ui::label(fmt::format("{} words", code.words.size()), {ui::Family::Proportional, 12.0f, p.text_muted, ui::Wrap::None});
  ui::tooltip(size, fmt::format("The code's length: {} eight-digit hex word{} of instructions for the cheat engine",
                                code.words.size(), code.words.size() == 1 ? "" : "s"));
}

void cheat_file_row(const Palette& p, const CheatFile& file) {
  ui::Row row(false, 8);
  ui::space(12);
  if (action_button(p, "Edit file", true, false).clicked) open_file_or_say(file.path);
}

// ---------------------------------------------------------------- Add codes

void file_name_row(const Palette& p, std::string& cheat_file_name) {
  ui::Row row(false, 10);
  ui::label("File name", {ui::Family::Proportional, 13.0f, p.text, ui::Wrap::None});
  ui::text_field(p, cheat_file_name, {.name = "File name", .hint = "my-codes", .width = 200});
}

fs::path add_codes_target(const fs::path& folder, std::string_view cheat_file_name) {
  std::string_view name = trim_white_space(cheat_file_name);
  if (name.empty()) name = "codes";
  const std::string file = safe_folder_name(name) + ".txt";
  // Going through u8string makes the path take the bytes as UTF-8; on Windows a plain narrow
  // string would be read in the native code page.
  return folder / fs::path(std::u8string(file.begin(), file.end()));
}

std::optional<std::string> append_cheat_codes(const fs::path& target, std::string_view paste) {
  // The file's bytes as they are, valid text or not: its content is kept whole.
  std::string content;
  std::error_code ec;
  // A missing target leaves content empty, so the paste starts a new file. A file that exists but
  // cannot be read ends the call, since writing on would replace its codes with the paste alone.
  if (fs::exists(target, ec)) {
    auto bytes = qv::read_file(target);
    if (!bytes) return fmt::format("Could not write {}: {}", path_text(target), bytes.error().message());
    content.assign(bytes->begin(), bytes->end());
  }
  // Without this the paste would be glued to the file's last line: "AB" and a paste of "CD" give
  // "AB", "CD" on two lines, not "ABCD".
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += trim_white_space(paste);
  content += '\n';
  if (auto written = qv::write_file_atomic(target, std::string_view(content)); !written)
    return fmt::format("Could not write {}: {}", path_text(target), written.error().message());
  return std::nullopt;
}

void add_codes_actions(bool& cheats_loaded, const std::string& cheat_file_name, std::string& cheat_paste,
                       const Palette& p, const fs::path& folder, ToastRequest& toast, WidgetServices& services) {
  // The paste is parsed on every call, and the result holds either the codes or an error text.
  // codes is null for an error, so "Add" is enabled only when at least one code was read.
  const auto parsed = parse_cheat_codes(cheat_paste);
  const auto* codes = std::get_if<std::vector<CheatCode>>(&parsed);
  ui::Row row(true, 8);
  if (action_button(p, "Add", codes && !codes->empty(), true).clicked) {
    const fs::path target = add_codes_target(folder, cheat_file_name);
    std::error_code ec;
    // The folder may not exist yet. ec is not looked at, because a folder that could not be made
    // shows up as the write error of append_cheat_codes.
    fs::create_directories(folder, ec);
    if (auto error = append_cheat_codes(target, cheat_paste))
      toast = {std::move(*error), Tone::Error};
    else
      toast = {fmt::format("Added to {}", path_text(target)), Tone::Success};
    cheat_paste.clear();
    cheats_loaded = false;
  }
  // A blank paste shows no message, even if the parser gives an error for it.
  if (!codes && !trim_white_space(cheat_paste).empty())
    ui::label(std::get<std::string>(parsed), {ui::Family::Proportional, 13.0f, p.error, ui::Wrap::None});
  if (action_button(p, "Import .txt…", true, false).clicked) {
    static constexpr std::string_view kText[] = {"txt"};
    if (auto file = services.choose_file("Atmosphere cheats", kText)) {
      if (auto error = import_into_cheats_folder(folder, *file))
        toast = {std::move(*error), Tone::Error};
      else
        toast = {"Imported the cheat file", Tone::Success};
      cheats_loaded = false;
    }
  }
  if (action_button(p, "Open cheats folder", true, false).clicked) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    open_folder_or_say(folder);
  }
  if (action_button(p, "Reload", true, false).clicked) cheats_loaded = false;
}

// ---------------------------------------------------------------- tables

void load_table_row(const Palette& p, ToastRequest& toast, const fs::path& folder, bool& cheats_loaded,
                    WidgetServices& services) {
  ui::Row row(false, 8);
  if (!action_button(p, "Load table…", true, false).clicked) return;
  static constexpr std::string_view kTables[] = {"CT", "ct"};
  const auto file = services.choose_file("Cheat Engine table", kTables);
  if (!file) return;
  // Cleared before the file is read, so the folder is loaded again however the steps below end.
  cheats_loaded = false;
  const auto bytes = qv::read_file(*file);
  if (!bytes) {
    toast = {bytes.error().message(), Tone::Error};
    return;
  }
  // Checked here, loaded from the folder by the next frame's reload.
  const auto table = import_cheat_table(path_text(file->filename()),
                                        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // A table that does not parse stops here, before import_into_cheats_folder can bring it into the
  // folder.
  if (const auto* error = std::get_if<std::string>(&table)) {
    toast = {*error, Tone::Error};
    return;
  }
  if (auto error = import_into_cheats_folder(folder, *file))
    toast = {std::move(*error), Tone::Error};
  else
    toast = {"Loaded the table", Tone::Success};
}

// ---------------------------------------------------------------- units

void unit_finder_row(std::optional<UnitFinderSlot>& unit_finder, const Palette& p, const GameProcessRef& game) {
  ui::Row row(false, 10);
  // A filled unit_finder means a search is under way; it keeps a second one from starting until
  // adopt_unit_search empties it.
  const bool searching = unit_finder.has_value();
  if (action_button(p, searching ? "Searching…" : "Find units", game && !searching, false).clicked) {
    UnitFinderSlot slot;
    // The thread captures game and slot by value, so it does not depend on this call's locals. The
    // other slot is kept only when the thread started; otherwise the button would stay on
    // "Searching…" with no result to come.
    auto started = qv::platform::start_thread("unit finder", kUnitFinderStack,
                                              [game, slot] { find_units_thread(game, slot); });
    if (started) unit_finder = std::move(slot);
  }
  if (!game) ui::label("Start the game first.", {ui::Family::Proportional, 13.0f, p.text_muted, ui::Wrap::None});
}

void unit_grid_rows(const std::vector<uint64_t>& found_units, std::map<uint64_t, UnitSwitches>& unit_switches,
                    const Palette& p, const GameProcess& game) {
  ui::Grid* grid = ui::current_grid();
  // With no current grid both helpers do nothing, and the labels and switches are still drawn.
  const auto cell = [&] {
    if (grid) grid->next_cell();
  };
  const auto end_row = [&] {
    if (grid) grid->end_row();
  };
  for (std::string_view heading : {"Slot", "Lv", "HP", "Infinite HP", "Quick level-up", "Max stats"}) {
    cell();
    ui::label(heading, {ui::Family::Semibold, 12.0f, p.text_muted, ui::Wrap::None});
  }
  end_row();
  const ui::LabelStyle value{ui::Family::Proportional, 13.0f, p.text, ui::Wrap::None};
  for (size_t i = 0; i < found_units.size(); ++i) {
    const uint64_t address = found_units[i];
    uint8_t r[kUnitRecordSize];
    // Each record is read and tested again on every call, so one the game has moved or reused is
    // left out. Its address stays in found_units, and the row comes back if the test passes again.
    if (!read_process_memory(game, address, r, sizeof r) || !is_unit_record(r)) continue;
    // Numbered by position in found_units, not by rows drawn: if the second of three records fails
    // the test, slots 1 and 3 remain. The number is also the ImGui id that keeps the rows' widgets
    // apart.
    const size_t slot = i + 1;
    ImGui::PushID(static_cast<int>(slot));
    cell();
    ui::tooltip(ui::label(std::to_string(slot), value), fmt::format("record at {:#x}", address));
    cell();
    ui::label(std::to_string(r[kUnitLevel]), value);
    cell();
    // HP takes two bytes, low byte first, and max HP one: the bytes 0x2C and 0x01 give 0x2C | 0x01
    // << 8 = 300.
    ui::label(fmt::format("{} / {}", unsigned(r[kUnitHp]) | unsigned(r[kUnitHp + 1]) << 8, r[kUnitMaxHp]), value);
    // The lookup creates the entry for a unit seen for the first time. The on references below
    // point into it, so a flipped switch is stored at once.
    UnitSwitches& switches = unit_switches[address];
    const struct {
      bool& on;
      std::string_view name, hover;
    } kSwitches[] = {
        {switches.infinite_hp, "Infinite HP", "HP is held at the unit's max HP every tick, including from 0 HP"},
        {switches.quick_level_up, "Quick level-up", "the level rises one step every quarter second, up to 40"},
        {switches.max_stats, "Max stats", "max HP and every stat set to 200 (the game may cap them by class)"},
    };
    for (const auto& s : kSwitches) {
      cell();
      ui::tooltip(toggle_switch(p, s.on, fmt::format("Slot {} {}", slot, s.name)), s.hover);
    }
    end_row();
    ImGui::PopID();
  }
}

// Walking the map rather than found_units gives ascending addresses, whatever order the search
// returned. An entry is skipped when its three switches are all off or its unit is not among those
// found.
std::vector<UnitCheat> unit_cheat_list(const std::vector<uint64_t>& found_units,
                                       const std::map<uint64_t, UnitSwitches>& unit_switches) {
  std::vector<UnitCheat> list;
  for (const auto& [address, s] : unit_switches) {
    if (!(s.infinite_hp || s.quick_level_up || s.max_stats)) continue;
    if (std::find(found_units.begin(), found_units.end(), address) == found_units.end()) continue;
    list.push_back({address, s.infinite_hp, s.quick_level_up, s.max_stats});
  }
  return list;
}

void prune_unit_freezes(std::vector<FreezeWrite>& freezes, const std::vector<uint64_t>& found_units) {
  std::erase_if(freezes, [&](const FreezeWrite& f) {
    // Comparing the difference avoids computing u + kUnitRecordSize, which could overflow near the
    // top of the range. For a unit at 0x1000 a freeze at 0x102F is dropped and one at 0x1030
    // stays.
    return std::any_of(found_units.begin(), found_units.end(),
                       [&](uint64_t u) { return f.address >= u && f.address - u < kUnitRecordSize; });
  });
}

bool adopt_unit_search(CheatsState& state) {
  if (!state.unit_finder) return false;
  auto result = state.unit_finder->take();
  // While the search has no result yet the slot is left in place, to be asked again on a later
  // call.
  if (!result) return false;
  state.unit_finder.reset();
  // The cut comes before the switches are pruned, so units past the limit lose theirs too. A unit
  // found again at the same address keeps its switches.
  if (result->size() > kMaxFoundUnits) result->resize(kMaxFoundUnits);
  state.found_units = std::move(*result);
  std::erase_if(state.unit_switches, [&](const auto& entry) {
    return std::find(state.found_units.begin(), state.found_units.end(), entry.first) == state.found_units.end();
  });
  return true;
}

// ---------------------------------------------------------------- the unit cheats panel

void unit_cheats_panel(LauncherApp& app, const Palette& p) {
  CheatsState& s = app.cheats_view;
  LiveCheats* live = ensure_live_cheats(app);
  const GameProcessRef game = game_process_alive();
  follow_game_identity(s, game.get());
  section_card(p, "Units on the map", [&](std::string_view heading) {
    section_caption(p.accent, heading);
    ui::space(8);
    ui::label("Finds the units in the game's memory by the layout their records share (experimental: results may "
              "include units not on the map). Search once a map is loaded, and again on the next map.",
              {ui::Family::Proportional, 12.5f, p.text_muted});
    ui::label("Each unit has three switches: Infinite HP (HP held at max, even from 0), Quick level-up (one level "
              "every quarter second, to 40) and Max stats (max HP and every stat set to 200). The in-game menu's "
              "Quick tab (F10) has the same switches.",
              {ui::Family::Proportional, 12.5f, p.text_secondary});
    unit_finder_row(s.unit_finder, p, game);
    // Adopted after the button row and before the grid: a result that arrives now fills the grid
    // in this frame, while the button says "Searching…" for one frame more.
    adopt_unit_search(s);
    // This leaves only the card's lambda; the publishing below still runs without a game.
    if (!game) return;
    {
      ui::Grid grid(p, {.identity = "Units", .columns = 6, .spacing = ImVec2(12, 6)});
      unit_grid_rows(s.found_units, s.unit_switches, p, *game);
    }
    ui::label("\"Unit can move again\" is not available yet: where the game keeps a unit's moved flag has not been "
              "found.",
              {ui::Family::Proportional, 12.0f, p.text_muted});
  });
  if (!live) return;
  // Built before the mutex is taken, to keep work out of the lock. units is also declared before
  // the lock, so the old list swapped into it is freed only after the mutex is released.
  std::vector<UnitCheat> units = unit_cheat_list(s.found_units, s.unit_switches);
  std::lock_guard lock(live->mutex);
  live->unit_cheats.swap(units);
  // Freezes inside any found unit's record go, whether or not that unit has a switch on, so they
  // cannot write over the same bytes as the unit cheats.
  prune_unit_freezes(live->freezes, s.found_units);
  if (live->refused_writes != 0)
    ui::label(fmt::format("{} writes were refused by the game: the record may have moved (find units again).",
                          live->refused_writes),
              {ui::Family::Proportional, 12.0f, p.warning});
}

}  // namespace tarnwick
