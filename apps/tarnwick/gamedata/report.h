#pragma once
// The result of the game-data check: where each part of the chosen game data is.
// (The check rows and the parsed module come with the game-data check itself.)

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick {

struct GameTitle {
  std::string name;
  std::string display_version;
};

struct GameDataReport {
  std::optional<uint64_t> program_id;
  std::optional<std::filesystem::path> nup_package;  // read in place
  std::optional<std::filesystem::path> nsp_package;  // unpacked
  std::optional<std::filesystem::path> nx_archive;   // read in place
  std::optional<std::filesystem::path> xci_image;    // unpacked
  std::optional<std::filesystem::path> exefs;
  std::optional<std::filesystem::path> romfs;  // or the package itself when read in place
  std::optional<std::filesystem::path> addon_folder;
  std::optional<std::filesystem::path> control_nacp;
  std::optional<std::filesystem::path> decoded;
  std::optional<GameTitle> title;
  uint64_t romfs_entries = 0;

  // The .nup or .nx the game is read from without unpacking, when there is one.
  const std::optional<std::filesystem::path>& package_in_place() const { return nup_package ? nup_package : nx_archive; }
};

}  // namespace tarnwick
