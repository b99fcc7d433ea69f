#include "qv-platform/known_folders_native.h"

namespace qv::platform {

// The Parts name the fixed folders on C: whatever SystemDrive says.
std::filesystem::path native_system_drive() { return L"C:\\"; }

}  // namespace qv::platform
