/*
 * Names the root directory as the system drive.
 */
#include "qv-platform/known_folders_native.h"

namespace qv::platform {

std::filesystem::path native_system_drive() { return "/"; }

}  // namespace qv::platform
