#pragma once
// The Save data card of the Saves page: imports from other emulators' save
// folders or a chosen folder, the export of the current save.

#include <cstdint>
#include <filesystem>

#include "tarnwick/saves/saves_state.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

struct LauncherApp;

// Whether the card is in this build: the page leaves it out until then.
inline constexpr bool kSaveDataCardReady = false;

// The card's body; a toast it returns is shown at once.
PendingToast save_data_card(LauncherApp& app, const Palette& p, const std::filesystem::path& save_root,
                            uint64_t owner);

}  // namespace tarnwick
