#pragma once
// Which folder a path leads to, links followed: the walks that follow folder
// links remember the folders they entered by it, so a cycle of links ends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace tarnwick {

// (device, inode) here, (volume serial, file index) on Windows; none when the
// folder cannot be opened.
using FolderId = std::pair<uint64_t, uint64_t>;
std::optional<FolderId> folder_identity(const std::filesystem::path& folder);

}  // namespace tarnwick
