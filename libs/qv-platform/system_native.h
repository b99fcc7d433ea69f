#pragma once
// What each backend answers before the shared layer applies its overrides.

#include <filesystem>

#include "qv-core/error.h"

namespace qv::platform {

Result<std::filesystem::path> native_executable_path();

}  // namespace qv::platform
