#pragma once
// What the last successful engine build applied (play/patch-state.json), and
// whether the patches that would be applied now differ from it.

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

}  // namespace tarnwick
