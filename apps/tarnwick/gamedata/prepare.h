#pragma once
// The body of the folder check: what the user chose as the game (a .nsp,
// .nup, .nx, .xci or an extracted folder) is recognised by its content, made
// available as folders or read in place, and handed to check_game_data.

#include <filesystem>
#include <optional>
#include <string_view>

#include "tarnwick/tasks/outputs.h"
#include "tarnwick/gamedata/unpack.h"
#include "tarnwick/settings/settings.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

// Never fails: every problem is a row. Only a cancelled package unpack gives
// the report back without the checks.
GameDataReport prepare_game_data(const Paths& paths, const TaskCtx& progress, const CancelFlag& cancel);
// The same with the unpackers' progress and cancel given directly.
GameDataReport prepare_game_data(const Paths& paths, const UnpackControl& control);

enum class EntryWanted : uint8_t { Folder, File };

// Breadth first below `start`, at most four levels and 4000 folders a level:
// the first entry whose name equals `name` ignoring ASCII case and whose kind
// (links followed) is the wanted one.
std::optional<std::filesystem::path> find_named_entry(const std::filesystem::path& start, std::string_view name,
                                                      EntryWanted wanted);

inline constexpr size_t kSearchLevels = 4;
inline constexpr size_t kSearchFrontierLimit = 4000;

}  // namespace tarnwick
