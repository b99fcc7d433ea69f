#pragma once
// The [engine] stamps of ravk.ini (which launcher release built the game, and
// which one carried the build over), the engine's packed-files reader age, and
// a package whose packed files still wait to be written out.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct BuiltByMismatch {
  std::optional<std::string> built_by;  // engine.built_by; none when the key is missing
  std::string launcher_version;
  bool operator==(const BuiltByMismatch&) const = default;
};

struct PackedFilesPending {
  std::filesystem::path package;  // fs.romfs
  bool operator==(const PackedFilesPending&) const = default;
};

// None when the build matches this launcher (either stamp) or there is no
// built game with a ravk.ini to compare.
std::optional<BuiltByMismatch> check_built_by();

// Sets engine.carried_by in {data}/play/ravk.ini when `engine` has a built game.
// Best effort: nothing is reported, and a failed write leaves the file as it was.
void stamp_carried_by(const std::filesystem::path& engine, std::string_view version);

// Whether {play}/ravk.ini's engine.built_by is older than 0.1.20 (or missing),
// the first engine that reads files a package keeps packed.
bool engine_predates_packed_reader(const std::filesystem::path& play);

// fs.romfs, when it names a package that keeps files packed and no fs.romfs_overlay
// folder holds them written out yet.
std::optional<PackedFilesPending> pending_packed_files();

}  // namespace tarnwick
