#pragma once
// What the pages keep between frames in the application object: the Game
// Log viewer, the emulator save scan and the Manage Saves modal.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/saves/save_import.h"
#include "tarnwick/saves/slot_listing.h"
#include "tarnwick/settings/page.h"

namespace tarnwick {

// --- the Game Log viewer

inline constexpr size_t kLogLinesKept = 50'000;
inline constexpr uint64_t kLogReadLimit = 8ull << 20;  // bytes per refresh

enum class LogLevel : uint8_t { Plain = 0, Warning = 1, Error = 2 };

struct LogLine {
  std::string text;  // without its line ending
  LogLevel level = LogLevel::Plain;
  std::string lower;  // `text` lower-cased once, for the search box
};

// The viewer's state, one per application, UI thread only; nothing of it is saved.
struct LogView {
  // --- what was read
  std::deque<LogLine> lines;  // oldest first, at most kLogLinesKept after a read
  std::string pending;        // decoded text after the last complete line
  std::string undecoded;      // a UTF-8 sequence cut by the read's end, finished by the next read
  uint64_t offset = 0;        // bytes of the file consumed; the next read starts here
  // Five seconds back, so the first frame that draws the viewer reads at once.
  std::chrono::steady_clock::time_point last_read = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  // --- the user's choices
  std::string search;
  bool previous_run = false;  // ravk.log.prev instead of ravk.log
  bool popped_out = false;    // the viewer is in its own window
  bool show_info = true;
  bool show_warnings = true;
  bool show_errors = true;
  bool follow = true;
};

// --- the Save data card

// The scan cache; LauncherApp holds it while the launcher runs.
struct EmulatorScanCache {
  std::vector<EmulatorSave> saves;  // newest first
  std::optional<uint64_t> key;      // the owner id scanned for
  double last_scan = 0;             // input time in seconds
  std::function<double()> clock;    // tests' input time; none: the GUI's
};

// --- the Manage Saves modal

// Present exactly while the modal is open.
struct ManageSavesState {
  std::string profile;     // its name: the key of its Config entries
  std::string label_text;  // the label editor's field
  std::optional<std::string> pending;  // path of the slot whose removal is being confirmed
  std::optional<std::pair<std::string, Tone>> status;  // the outcome of the last slot action
  std::optional<std::string> editing;  // relative name of the slot whose label is edited
  std::optional<std::vector<SlotListing>> slots;  // listed again when absent
  std::map<std::string, std::string, std::less<>> labels;  // relative slot name -> label
  // Per entry of `slots`: whether a copy to restore lies beside it. Listed
  // with the slots, so a frame reads no folder.
  std::vector<bool> restorable;
};

}  // namespace tarnwick
