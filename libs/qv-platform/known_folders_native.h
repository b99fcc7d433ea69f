#pragma once
// What each backend answers before the shared layer applies its override.

#include <filesystem>

namespace qv::platform {

std::filesystem::path native_system_drive();

}  // namespace qv::platform
