#pragma once
// The folder the self-update works in. The staged launcher and the swap
// script sit there until the script runs them, so it must be ours alone.

#include <filesystem>

#include "qv-core/error.h"

namespace tarnwick {

// Windows: the system's temporary folder. Here $XDG_RUNTIME_DIR/tarnwick,
// else tarnwick-<uid> under $TMPDIR (or /tmp): created with mode 0700 and
// refused unless it is a folder (not a link) owned by us that nobody else can
// enter.
qv::Result<std::filesystem::path> update_temp_dir();

}  // namespace tarnwick
