#pragma once
// What the last successful engine build applied (play/patch-state.json), and
// whether the patches that would be applied now differ from it; and which
// data folder the engine folder's game was last prepared for, since several
// data folders (copies of the launcher) can share one engine folder.

#include <filesystem>
#include <optional>
#include <string_view>

#include "qv-core/error.h"
#include "tarnwick/mods/patches.h"

namespace tarnwick {

// {data}/play/patch-state.json; none without a data folder.
std::optional<std::filesystem::path> patch_state_path();
// Written whole through a temporary; a failed write also removes the state it
// would have replaced, which no longer describes the build.
qv::Result<void> record_patch_state(const PatchSet& set, const PatchApplication& application);
// The set's fingerprint or main's build ID differs from the recorded state;
// without a valid state, whether any patch would change main.
bool patches_changed_since_build(const PatchSet& set);
// A state under the reading rules (object or array form, repeats refused,
// unknown members skipped, all members required but build_id); none otherwise.
std::optional<Audit> read_patch_state(std::string_view text);

// {engine}/work/build/built-for.txt: the patches' fingerprint on the first
// line, the data folder the build ran for after it.
std::filesystem::path engine_build_owner_path(const std::filesystem::path& engine);
// Written whole once a build has prepared main for `data_folder` with `set`.
qv::Result<void> record_engine_build_owner(const std::filesystem::path& engine, const PatchSet& set,
                                           const std::filesystem::path& data_folder);
// The other data folder the engine folder's game was last prepared for, when
// the game there is not the one `data_folder` would play with `set` (another
// fingerprint, or this folder's own last build differs); none when the record
// is missing, names `data_folder` or a folder that is gone.
std::optional<std::filesystem::path> engine_built_for_another(const std::filesystem::path& engine,
                                                              const std::filesystem::path& data_folder,
                                                              const PatchSet& set);

}  // namespace tarnwick
