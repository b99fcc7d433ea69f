#pragma once
// What each kind of task hands over when it finishes: the game-data check's
// report (where each part of the chosen game data is, and the rows that tell
// the user what was found) and the outputs of the other kinds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qv-boot/run/run.h"
#include "qv-format/exefs.h"
#include "qv-format/npdm.h"
#include "qv-lift/coverage.h"

namespace tarnwick {

// Shown with the tones Success, Info, Warning and Error.
enum class CheckStatus : uint8_t { Ok = 0, Info = 1, Warning = 2, Error = 3 };

struct GameCheck {
  std::string label;  // "Game file", "Game folder", "ExeFS", "RomFS", "Add-on content", ...
  std::string detail;
  CheckStatus status = CheckStatus::Ok;
  bool operator==(const GameCheck&) const = default;
};

inline GameCheck error_check(std::string_view label, std::string detail) {
  return GameCheck{std::string(label), std::move(detail), CheckStatus::Error};
}

// One decoded segment against the size the main module's header declares.
struct SegmentCheck {
  std::optional<uint64_t> actual_size;    // the segment file in the decoded folder
  std::optional<uint32_t> expected_size;  // from the header
  std::string_view segment;               // "text", "rodata" or "data"
  bool operator==(const SegmentCheck&) const = default;
};

struct GameTitle {
  std::string name;
  std::string display_version;
  bool operator==(const GameTitle&) const = default;
};

struct GameDataReport {
  std::optional<uint64_t> program_id;         // from the package itself; unset for a folder
  std::vector<std::string> addon_packs;       // 16-hex-digit folder names, sorted
  std::vector<SegmentCheck> segment_checks;   // text, rodata, data
  std::vector<GameCheck> checks;              // in the order they were added
  std::optional<std::filesystem::path> nup_package;  // read in place
  std::optional<std::filesystem::path> nsp_package;  // unpacked
  std::optional<std::filesystem::path> nx_archive;   // read in place
  std::optional<std::filesystem::path> xci_image;    // unpacked
  std::optional<std::filesystem::path> exefs;
  std::optional<std::filesystem::path> romfs;  // or the package itself when read in place
  std::optional<std::filesystem::path> addon_folder;
  std::optional<std::filesystem::path> control_nacp;
  std::optional<std::filesystem::path> decoded;
  std::optional<qv::format::ExefsDir> exefs_dir;
  std::optional<qv::format::Npdm> npdm;
  std::optional<GameTitle> title;
  uint64_t romfs_entries = 0;  // distinct top-level RomFS entries
  std::optional<uint64_t> save_owner_id;  // the title's save-data owner, when known

  // The .nup or .nx the game is read from without unpacking, when there is one.
  const std::optional<std::filesystem::path>& package_in_place() const { return nup_package ? nup_package : nx_archive; }
};

// The boot test's run.
struct BootOutput {
  qv::boot::RunReport report;
  uint64_t elapsed_ms = 0;  // from building the registry to the end of the run
};

struct DecodeOutput {
  std::filesystem::path folder;  // {data}/work/decoded/main
};
// What a successful pipeline run leaves for the Recompilation page.
struct PipelineSummary {
  std::optional<std::pair<size_t, size_t>> verification;  // (identical, compared); absent when step 7 was skipped
  std::optional<qv::lift::LiftReport> lift_report;        // without its functions
  std::optional<std::filesystem::path> c_folder;
  std::optional<bool> native_build;  // absent when no C compiler was found
};
struct RepairOutput {
  std::optional<std::filesystem::path> folder;  // the overlay; none when nothing is packed
};
struct EngineBuildOutput {
  std::filesystem::path run_folder;  // {data}/play, where Play starts the built game
};
using TaskOutput =
    std::variant<GameDataReport, BootOutput, DecodeOutput, PipelineSummary, RepairOutput, EngineBuildOutput>;

}  // namespace tarnwick
