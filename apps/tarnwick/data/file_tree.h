#pragma once
// Walking and copying folder trees: the save code's file counts and copies,
// also used by the mods list, the engine build and the data-folder move.
// Below the root (which may itself be a link) walks pass links over and
// copies refuse them, so no walk loops and no copy reaches outside its tree.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "qv-core/files.h"

namespace tarnwick {

struct TreeStats {
  uint64_t files = 0;
  std::optional<int64_t> newest;  // file_time_ticks of the latest written file
};

// The one walk of the save trees: parents before children, links reported and
// never entered, and a folder that cannot be listed or an entry that cannot be
// read (type `unknown`) passed over. Fails only at the walk's bounds, after
// visiting what it saw.
qv::Result<void> walk_save_tree(const std::filesystem::path& root,
                                const std::function<void(const qv::WalkEntry&)>& visit);

// Files anywhere below `root` and the newest of their write times; a missing
// or unlistable root gives 0 files. Never fails.
TreeStats tree_file_stats(const std::filesystem::path& root);
// Every file below `root`, sorted by path component by component. Never fails.
std::vector<std::filesystem::path> list_tree_files(const std::filesystem::path& root);

// Called after each file a copy writes, with the number written so far;
// false stops the copy with kCopyCancelled.
using CopyTick = std::function<bool(uint64_t copied)>;
inline constexpr std::string_view kCopyCancelled = "the copy was cancelled";

// Copies the tree of `source` into `destination` (created with its parents),
// replacing files of the same name; the number of files copied. The tree is
// the one walk_save_tree sees: a folder that cannot be listed then is passed
// over. The first failure ends it and removes every file and folder it made
// (a replaced file stays replaced): "creating {}: {}", "reading {}: {}",
// "copying {} to {}: {}", "copying {}: it is a link to {}, which is not
// copied", "copying {}: it changed while it was copied" (a file or folder
// swapped after the walk saw it, a link in its place included), and a
// destination inside the source (resolved) is refused before anything is made.
qv::Result<uint64_t> copy_dir_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                                   const CopyTick& tick = {});
// The files lying directly in `source`, without the empty-profile marker and
// ".meta" files, into `destination`; the number copied. Texts as copy_dir_tree.
qv::Result<uint64_t> copy_slot_files(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     const CopyTick& tick = {});

// The same components in the same order.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// `inner` is `outer` or lies below it, component by component.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// The path with links and "." and ".." resolved as far as it exists.
std::filesystem::path resolved_path(const std::filesystem::path& p);

}  // namespace tarnwick
