#pragma once
// Toolchain helpers: version texts of outside tools, and the settings snapshots
// taken before the launcher edits an engine settings file.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/data/listings.h"

namespace tarnwick {

// --- Tool versions ----------------------------------------------------------

// "3.25.1" -> {3, 25, 1}; none unless every "."-separated piece is a decimal
// u32 (an optional leading "+", digits only).
std::optional<std::vector<uint32_t>> parse_tool_version(std::string_view text);
// The first word of an output line that reads as a version of two or more
// numbers ("cmake version 3.29.2" -> "3.29.2").
std::optional<std::string> version_token(std::string_view line);

// Number by number from the left; a list that is a prefix of the other is the
// smaller (10.0.22621 < 10.0.22621.0). Not the requirement checks' test, which
// pads the shorter list with zeros.
std::strong_ordering compare_tool_versions(std::span<const uint32_t> a, std::span<const uint32_t> b);
// The order of two installs of one tool: by the numbers of their version texts
// (17.9 below 17.14; a text that is no version below every one that is), then
// by the texts byte by byte, then by folder. Lists show the greatest first.
std::strong_ordering compare_tool_installs(std::string_view version_a, const std::filesystem::path& folder_a,
                                           std::string_view version_b, const std::filesystem::path& folder_b);

struct VersionFolder {
  std::vector<uint32_t> version;
  std::string name;
};
// Folders of a listing named as a version (3.25.1).
std::optional<VersionFolder> collect_version_folders(FolderListing& listing);
// Folders named as a Windows SDK version (10.0.22621.0).
std::optional<VersionFolder> collect_sdk_version_folders(FolderListing& listing);

}  // namespace tarnwick
