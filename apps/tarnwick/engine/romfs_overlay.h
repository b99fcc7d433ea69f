#pragma once
// The packed-file overlay: the RomFS files a .nup keeps in zstd frames, which
// the engine cannot read in place, written once into <engine>/work/romfs-overlay
// and named in ravk.ini; the package serves everything else. A stamp written
// last says which package and packed-file summary the folder holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/error.h"
#include "tarnwick/gamedata/nup_data.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

std::filesystem::path romfs_overlay_dir(const std::filesystem::path& engine);  // <engine>/work/romfs-overlay
std::filesystem::path romfs_overlay_stamp_path(const std::filesystem::path& overlay);  // <overlay>/.written

// "{source}|{n} files|{bytes} bytes".
std::string romfs_overlay_stamp(const std::filesystem::path& source, const PackedFiles& packed);
// The stamp file reads, and equals `stamp` once both are trimmed.
bool romfs_overlay_current(const std::filesystem::path& overlay, std::string_view stamp);
// Bytes in units of 2^30 with one decimal, as the notes show sizes ("1.5").
std::string gib_one_decimal(uint64_t bytes);

// Creates the overlay folder, writes the packed files of `source` into it
// (each progress text goes to `ctx` as "game files: {}") and then the stamp.
// Gives what write_packed_files wrote.
qv::Result<PackedFiles> write_romfs_overlay(const std::filesystem::path& source, const std::filesystem::path& overlay,
                                            std::string_view stamp, const TaskCtx& ctx);

// The engine build's overlay step: none for a folder or a package with
// nothing packed, else the overlay folder, written unless its stamp matches.
qv::Result<std::optional<std::filesystem::path>> prepare_romfs_overlay(const std::filesystem::path& engine,
                                                                       const std::filesystem::path& source,
                                                                       const TaskCtx& ctx);

}  // namespace tarnwick
