#pragma once
// The Game Setup page's cards: the game data and its locations, the folder
// check, the validation rows, the title and the decoded module, the ExeFS
// modules, language and user name, the engine folder, the save-data pointer
// and the boot test's budgets. The router draws each inside a section card
// and passes its caption (empty: none).
//
// Index: game data | check and title | decoding and modules | settings rows | engine folder

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qv-format/exefs.h"
#include "tarnwick/tasks/outputs.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/services.h"

namespace tarnwick {

// ---------------------------------------------------------------- game data

// True when a location field lost the focus, a dialog replaced a location or
// "Detect again" was pressed this frame: the router then starts a folder check.
bool setup_game_data_section(std::string_view caption, const Palette& p, LauncherApp& app, WidgetServices& services);
void detect_controls_row(const Palette& p, LauncherApp& app, bool& changed);
void individual_locations(const Palette& p, bool& changed, Paths& paths, WidgetServices& services);
// "512 MB", "1.0 GB": below 1 GiB whole MiB, from there GiB with one decimal.
std::string byte_size_text(uint64_t bytes);

// ---------------------------------------------------------------- check and title

void validation_card(std::string_view caption, const Palette& p, std::span<const GameCheck> checks);
void game_folder_check_card(std::string_view caption, const Palette& p, LauncherApp& app);
void title_and_decode_row(const Palette& p, LauncherApp& app);
void title_card(std::string_view caption, const Palette& p, const std::optional<std::filesystem::path>& romfs,
                const std::optional<std::filesystem::path>& addon_folder, std::span<const std::string> addon_packs,
                const std::optional<GameTitle>& title);

// ---------------------------------------------------------------- decoding and modules

void decode_module_card(std::string_view caption, const Palette& p, LauncherApp& app);
void executable_modules_card(std::string_view caption, const Palette& p,
                             const std::optional<qv::format::ExefsDir>& exefs_dir);
void module_table(const Palette& p, const qv::format::ExefsDir& dir);

// ---------------------------------------------------------------- settings rows

struct LanguageRow {
  std::string_view code;
  std::string_view label;
};
extern const std::array<LanguageRow, 12> language_table;

void profile_and_region_card(std::string_view caption, const Palette& p, std::string& language,
                             std::string& user_name);
// The name and description at the left, `control` at the right edge.
void setting_row(std::string_view name, const Palette& p, std::string_view description,
                 const std::function<void()>& control);
void language_combo(std::string& language);
void language_choices(std::string& language);
void user_name_field(std::string& user_name);
void runtime_card(std::string_view caption, const Palette& p, uint64_t& max_steps, uint64_t& heap_mib);
void instruction_budget_slider(uint64_t& max_steps, const Palette& p);
void guest_heap_slider(uint64_t& heap_mib, const Palette& p);
// A slider's value back as a count: rounded, negative or NaN 0, saturated.
uint64_t slider_count(float value);
void save_data_note(std::string_view caption, const Palette& p);

// ---------------------------------------------------------------- engine folder

void engine_folder_card(std::string_view caption, const Palette& p, LauncherApp& app, WidgetServices& services);
void engine_folder_row(const Palette& p, LauncherApp& app, const std::optional<std::filesystem::path>& engine,
                       WidgetServices& services);

}  // namespace tarnwick
