#pragma once
// What the Cheats page, its panels and the in-game menu's cheat tabs keep
// between frames: the loaded cheat files and tables with their live state,
// the units found, and the handle of the live cheat thread. GUI thread only;
// the live thread sees nothing of it but the lists published into LiveCheats.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "qv-core/error.h"
#include "qv-core/shared_slot.h"
#include "qv-platform/background_value.h"
#include "qv-platform/thread.h"
#include "tarnwick/cheats/cheat_table.h"
#include "tarnwick/cheats/cheat_text.h"
#include "tarnwick/cheats/enabled.h"
#include "tarnwick/cheats/live_cheats.h"
#include "tarnwick/cheats/table_scan.h"
#include "tarnwick/settings/page.h"

namespace tarnwick {

// One unit's three switches.
struct UnitSwitches {
  bool infinite_hp = false;
  bool quick_level_up = false;
  bool max_stats = false;
  bool operator==(const UnitSwitches&) const = default;
};

// A running table scan's answer: one match per pattern of the script.
using SearchSlot = qv::SharedSlot<std::vector<SymbolMatch>>;
// A running unit search's answer: the records found, ascending.
using UnitFinderSlot = qv::SharedSlot<std::vector<uint64_t>>;

// One Cheat Engine table of the cheats folder with what the user did to it
// since the folder was last read.
struct LoadedTable {
  std::string title;
  std::vector<CeEntry> entries;
  std::filesystem::path path;  // the .CT file in the cheats folder
  SymbolMap symbols;                                    // lower-case name -> address
  std::set<std::string, std::less<>> found_scripts;     // entry IDs
  std::map<std::string, std::string, std::less<>> edit_texts;     // entry ID -> typed value
  std::map<std::string, FreezeWrite, std::less<>> frozen_values;  // entry ID -> held value
  std::map<std::string, std::string, std::less<>> status_texts;   // script entry ID -> status line
  std::map<std::string, SearchSlot, std::less<>> pending_searches;  // script entry ID -> its scan
  // After the game restarted: the scripts found in the old process, searched
  // again in the new one, and the values held then, held again at the
  // addresses those searches give.
  std::set<std::string, std::less<>> searches_to_resume;           // script entry IDs not started yet
  std::set<std::string, std::less<>> resumed_searches;             // their scans, collected undrawn
  std::map<std::string, std::vector<uint8_t>, std::less<>> frozen_to_restore;  // entry ID -> held bytes
  // Facts of `entries` the panel asks of every row: worked out once, on the
  // first ask, as the entries do not change once loaded.
  struct EntryFacts {
    bool any_script = false;
    std::set<std::string, std::less<>> below_script;  // entry IDs with a script entry above them
  };
  mutable std::shared_ptr<const EntryFacts> entry_facts;
  // The panel draws only the rows in view: each list of entries (keyed by
  // its first element, which stays put once loaded) keeps the pitch its rows
  // last took, so rows out of view are skipped by their height alone. The
  // row that holds the active or focused widget is drawn wherever it is.
  std::unordered_map<const CeEntry*, std::vector<float>> row_pitches;
  const CeEntry* held_row = nullptr;
};

// The toast a card asks for in this frame: a later request replaces an earlier one.
using ToastRequest = std::optional<std::pair<std::string, Tone>>;

// Starts the live cheat thread: start_cheat_thread when empty (tests put in their own).
using LiveCheatsStarter = std::function<qv::Result<std::shared_ptr<LiveCheats>>()>;

// The cheats folder as read, before the page takes it in.
struct CheatsFolderRead {
  struct Table {
    std::string title;
    std::vector<CeEntry> entries;
    std::filesystem::path path;
  };
  std::vector<CheatFile> cheat_files;
  std::vector<Table> ce_tables;
  EnabledCheats enabled_cheats;
  std::vector<std::string> skipped;  // "{file name}: {why it was not read}"
};

// What the cheats folder may hold in all, beside each file's own cap: the
// largest real sets are a few tables of a few megabytes; past this a file is
// not read and is named on the page.
inline constexpr uint64_t kCheatFolderByteLimit = 64ull << 20;
inline constexpr uint64_t kCheatFolderEntryLimit = 100'000;  // codes and table entries, at any depth

struct CheatsState {
  // --- the cheats folder as last read
  bool cheats_loaded = false;  // cleared by the actions that change the folder
  std::vector<CheatFile> cheat_files;
  std::vector<LoadedTable> ce_tables;
  EnabledCheats enabled_cheats;  // enabled.json
  std::vector<std::string> skipped_cheat_files;  // CheatsFolderRead::skipped
  // The folder is read on a worker; the page goes on with what it has until then.
  qv::platform::BackgroundValue<CheatsFolderRead> folder_read;
  bool folder_read_awaited = false;
  // --- the "Add codes" inputs
  std::string cheat_file_name;
  std::string cheat_paste;
  // --- units
  std::vector<uint64_t> found_units;  // at most kMaxFoundUnits, in the finder's order
  std::map<uint64_t, UnitSwitches> unit_switches;
  std::optional<UnitFinderSlot> unit_finder;  // while a search runs or is not collected
  // --- the live cheat thread
  std::shared_ptr<LiveCheats> live_cheats;
  LiveCheatsStarter start_live{};
  // The thread started here: told to stop when this state goes, since a
  // thread left running reads the data folder of an application that is gone.
  qv::platform::WorkerOwner live_owner;
  // The frame number of the last frame that asked for the thread: a failed
  // start is retried (and told) once per visit, not every frame.
  std::optional<int> live_start_failed_frame;
  // The game process the found addresses belong to (GameProcess::serial).
  std::optional<uint64_t> game_serial;
};

inline constexpr size_t kMaxFoundUnits = 40;

}  // namespace tarnwick
