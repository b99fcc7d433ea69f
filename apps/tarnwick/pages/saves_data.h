#pragma once
// The Saves page's last card, "Save data": where the save lives, the saves
// other emulators keep for this game (scanned at most every 5 s of input
// time, the list kept in LauncherApp), importing one of them or any folder
// into the current save, and exporting the current save into a folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/saves/save_import.h"
#include "tarnwick/settings/page.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/services.h"

namespace tarnwick {

using CardToast = std::optional<std::pair<std::string, Tone>>;

// The scan cache; LauncherApp holds it while the launcher runs.
struct EmulatorScanCache {
  std::vector<EmulatorSave> saves;  // newest first
  std::optional<uint64_t> key;      // the owner id scanned for
  double last_scan = 0;             // input time in seconds
};

// What the card works with in one frame.
struct SaveDataCardInput {
  const std::filesystem::path& save_root;
  uint64_t owner = 0;
  bool running = false;  // imports wait until the game is closed
  double now = 0;        // the GUI's input time, seconds
  std::string stamp;     // unix_time_text for imports
};

// The body of the "Save data" card; the page shows `toast` right after it.
void save_data_card(const Palette& p, const SaveDataCardInput& in, EmulatorScanCache& cache, CardToast& toast,
                    WidgetServices& services);

// A new owner id, or more than 5.0 s since the last scan.
bool emulator_scan_due(const EmulatorScanCache& cache, uint64_t owner, double now);
// "eden" -> "Eden", "lichii" -> "Lichii", "fritchii" -> "Fritchii"; others unchanged.
std::string_view shown_emulator_name(std::string_view emulator);
// "{}: {} files, {}" with the shown name, the file count and the age.
std::string emulator_save_text(const EmulatorSave& save, int64_t now_ticks);
// install_save_tree, and its summary as the card's toast.
std::pair<std::string, Tone> import_save_folder(const std::filesystem::path& source,
                                                const std::filesystem::path& save_root, uint64_t owner,
                                                std::string_view stamp);
// The current save into <folder>\<title id>, created exclusively: "Exported {}
// save files to {}" or "Export failed: {}".
std::pair<std::string, Tone> export_current_save(const std::filesystem::path& save_root, uint64_t owner,
                                                 const std::filesystem::path& folder);

}  // namespace tarnwick
