#include "tarnwick/pages/saves_data.h"

namespace tarnwick {

PendingToast save_data_card(LauncherApp&, const Palette&, const std::filesystem::path&, uint64_t) { return {}; }

}  // namespace tarnwick
