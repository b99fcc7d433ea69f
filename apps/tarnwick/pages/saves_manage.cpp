#include "tarnwick/pages/saves_manage.h"

namespace tarnwick {

void manage_saves_modal(LauncherApp&, const Palette&, const std::filesystem::path&, const SaveIdTables&, bool,
                        PendingToast&) {}

}  // namespace tarnwick
