#pragma once
// The Saves page's last card, "Save data": where the save lives, the saves
// other emulators keep for this game (scanned at most every 5 s of input
// time, the list kept in LauncherApp), importing one of them or any folder
// into the current save, and exporting the current save into a folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/saves/save_import.h"
#include "tarnwick/saves/saves_state.h"
#include "tarnwick/settings/page.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/app/page_states.h"

namespace tarnwick {

struct LauncherApp;

// Whether the card is in this build: the page leaves it out until then.
inline constexpr bool kSaveDataCardReady = true;


// The card's body; a toast it returns is shown at once. While the game runs
// (app.game_running, the shell's check) the imports wait: it would write its
// save over the imported one when it closes.
PendingToast save_data_card(LauncherApp& app, const Palette& p, const std::filesystem::path& save_root,
                            uint64_t owner);

// A new owner id, or more than 5.0 s since the last scan.
bool emulator_scan_due(const EmulatorScanCache& cache, uint64_t owner, double now);
// "eden" -> "Eden", "lichii" -> "Lichii", "fritchii" -> "Fritchii"; others unchanged.
std::string_view shown_emulator_name(std::string_view emulator);
// file_time_ticks (100 ns since 1601) as a clock time, for age_text.
std::optional<std::chrono::system_clock::time_point> ticks_time(std::optional<int64_t> ticks);
// "{}: {} files, {}" with the shown name, the file count and the age.
std::string emulator_save_text(const EmulatorSave& save, int64_t now_ticks);
// The current save into <folder>\<title id>, created exclusively: "Exported {}
// save files to {}" or "Export failed: {}".
std::pair<std::string, Tone> export_current_save(const std::filesystem::path& save_root, uint64_t owner,
                                                 const std::filesystem::path& folder);

}  // namespace tarnwick
