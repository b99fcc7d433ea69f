#include "qv-platform/known_folders_native.h"

namespace qv::platform {

// The fixed folders (Program Files and the like) are looked for on C:, whatever SystemDrive says.
std::filesystem::path native_system_drive() { return L"C:\\"; }

}  // namespace qv::platform
