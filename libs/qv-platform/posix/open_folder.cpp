#include "qv-platform/open_folder.h"

namespace qv::platform {

Result<void> open_folder(const std::filesystem::path&) { return fail("not available on this system"); }

}  // namespace qv::platform
