#pragma once
// The one rule for every file a mod brings (patch files, .sites files, its
// manifest, the listing of its romfs and exefs): a regular file inside the
// mod's own folder. No FIFO, device or socket; no link, at any depth, that
// leads out of the mod folder (a link that stays inside is fine); and a mod
// folder that is itself a link is never walked or read, only named.
//
//   The mod folder     mod_folder_is_link
//   Opening and reads  open_mod_file, read_bounded, read_mod_sites_file
//   What is refused    RefusedModFile, refused_site_files
//
// The walk is walk_mod_tree (mods.h); the walks, the Mods listing and the
// build all open what they found through open_mod_file.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-core/error.h"

namespace tarnwick {

// A file or folder of a mod that is not read, and why. The Mods page names
// them as it names the links that lead out.
struct RefusedModFile {
  std::string file;    // below the mod folder, "/" separated; empty for the mod folder itself
  std::string reason;  // "links out of the mod, not followed", "a FIFO, not a regular file", ...
  bool operator==(const RefusedModFile&) const = default;
};

// .sites files are short texts of a few hundred lines: each file, and all of
// one mod's together, stay far under these.
inline constexpr uint64_t kMaxSitesFileSize = uint64_t{1} << 20;     // 1 MiB
inline constexpr uint64_t kMaxSitesBytesPerMod = uint64_t{4} << 20;  // 4 MiB

// The reason a linked mod folder gives, on its InstalledMod and in errors.
inline constexpr std::string_view kModFolderIsLink = "the mod folder is a link; nothing in it is read";
// The reason of a file or folder whose links lead out of the mod.
inline constexpr std::string_view kLinksOutOfMod = "links out of the mod, not followed";

// The folder `mod` itself is a link (a symbolic link, or a junction on
// Windows), wherever it leads: nothing below it is walked, read or built.
bool mod_folder_is_link(const std::filesystem::path& mod);

// Opens `file`, one that a walk of the mod folder `mod` found, for reading,
// and never blocks: `mod` is no link itself; `file`, its links resolved,
// lies inside `mod` as resolved; from there every piece is opened without
// following a link (a link swapped in after the check is refused), the file
// opened non-blocking and its type checked on the open handle before any
// read. On failure the error text is the reason alone: kModFolderIsLink,
// kLinksOutOfMod, "a FIFO, not a regular file", "a device, not a regular
// file", "a socket, not a regular file", "a folder, not a file" or
// "cannot read the file: {system error}".
qv::Result<qv::File> open_mod_file(const std::filesystem::path& mod, const std::filesystem::path& file);

// All of an open file, never more than `limit` bytes taken: one larger than
// that, or one that grows past it while it is read, fails (ErrorKind::TooLarge)
// with "the file is {} bytes" and the larger of the sizes seen.
qv::Result<qv::Bytes> read_bounded(const qv::File& file, uint64_t limit);

// One of the mod's .sites files as UTF-8 text: open_mod_file, then at most
// kMaxSitesFileSize bytes, and at most `budget` (what is left of the mod's
// kMaxSitesBytesPerMod, lowered by what this file takes). The error text is
// the reason alone: the opener's, "the file is {} bytes; .sites files over
// 1 MiB are refused", "the mod's .sites files hold more than 4 MiB together;
// this one is not read", or "the file is not UTF-8 text".
qv::Result<std::string> read_mod_sites_file(const std::filesystem::path& mod, const std::filesystem::path& file,
                                            uint64_t& budget);

// The .sites files of a mod (`files` as mod_site_files gives them) that
// collect_mod_sites would refuse, each with its reason, in that order; only
// the open handles are looked at, no byte is read.
std::vector<RefusedModFile> refused_site_files(const std::filesystem::path& mod,
                                               std::span<const std::filesystem::path> files);

// `path` below `mod` as the refusals name it: "/" separated, lossy text.
std::string mod_relative_text(const std::filesystem::path& mod, const std::filesystem::path& path);

}  // namespace tarnwick
