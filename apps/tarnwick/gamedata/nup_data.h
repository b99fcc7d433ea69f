#pragma once
// .nup game data: the road of the folder check that reads the container in
// place (only the ExeFS and the add-on packs are copied out), and the packed
// RomFS files (zstd frames the engine cannot read into) written on request.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "qv-core/error.h"
#include "tarnwick/tasks/outputs.h"
#include "tarnwick/gamedata/unpack.h"

namespace tarnwick {

// Adds the .nup's rows to `report` and fills its package fields; gives the
// folder of the ExeFS copy, or none when the road stops.
std::optional<std::filesystem::path> unpack_nup(GameDataReport& report, const std::filesystem::path& path,
                                                const UnpackControl& control);

struct PackedFiles {
  uint64_t files = 0;
  uint64_t bytes = 0;  // decoded
  bool operator==(const PackedFiles&) const = default;
};

// The zstd-stored RomFS files of the chosen title; none when the container
// cannot be read, has no base game or update, or stores them all raw.
std::optional<PackedFiles> packed_files_summary(const std::filesystem::path& path);

// Writes the chosen title's packed RomFS files below `destination`, skipping
// those already there with their decoded length; "{} of {} unpacked" goes to
// `progress` every 500 positions. Gives what was written.
using PackedProgress = std::function<void(std::string)>;
qv::Result<PackedFiles> write_packed_files(const std::filesystem::path& path, const std::filesystem::path& destination,
                                           const PackedProgress& progress);

}  // namespace tarnwick
