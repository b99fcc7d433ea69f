#pragma once
// The two services of the mods area whose bodies have not landed, in the
// form the build needs meanwhile: no patch changes main, and the hook sites
// are the engine's own.

#include <filesystem>

#include "qv-core/error.h"
#include "tarnwick/engine/build.h"
#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/mods/patches.h"

namespace tarnwick {

// apply_code_patches and collect_hook_sites of the mods area.
qv::Result<PatchApplication> pending_apply_code_patches(const PatchSet& set, const std::filesystem::path& main);
qv::Result<CollectedSites> pending_collect_hook_sites(const std::filesystem::path& engine,
                                                      const std::filesystem::path& mods);

}  // namespace tarnwick
