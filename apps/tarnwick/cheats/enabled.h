#pragma once
// The cheats folder {data}/play/cheats, its record of switched-on codes
// (enabled.json), and copying a chosen file into it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

// Cheat text file name -> the names of its switched-on codes.
using EnabledCheats = std::map<std::string, std::vector<std::string>, std::less<>>;

// {data}/play/cheats; none without a data folder. Never creates it.
std::optional<std::filesystem::path> cheats_folder();

// enabled.json of the folder: one object whose values are arrays of strings,
// nothing but white space after it. Missing, unreadable, not UTF-8 or of
// another shape: an empty map. A repeated key keeps its later value.
EnabledCheats load_enabled_cheats(const std::filesystem::path& cheats);

// Copies `file` into `folder` (created with its parents) under its own name,
// replacing a file of that name: written under a temporary name in the folder
// and renamed, so a failed copy never leaves a half file under the name.
// None on success, else the text to show.
std::optional<std::string> import_into_cheats_folder(const std::filesystem::path& folder,
                                                     const std::filesystem::path& file);

}  // namespace tarnwick
