#pragma once
// The manage-saves modal of the Saves page: one profile's slots, their
// backups, labels and the profile's portrait.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnwick/saves/save_ids.h"
#include "tarnwick/saves/saves_state.h"
#include "tarnwick/saves/slot_listing.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

struct LauncherApp;

// Whether the modal's body is in this build: the page enables "Manage Saves" by it.
inline constexpr bool kManageSavesReady = false;

// Present exactly while the modal is open.
struct ManageSavesState {
  std::string profile;
  std::string label_text;
  std::optional<std::string> pending;
  std::optional<std::pair<std::string, Tone>> status;
  std::optional<std::string> editing;
  std::optional<std::vector<SlotListing>> slots;  // listed again when absent
  std::map<std::string, std::string, std::less<>> labels;
};

// Draws the modal while app.manage_saves is present and acts on its requests.
void manage_saves_modal(LauncherApp& app, const Palette& p, const std::filesystem::path& save_root,
                        const SaveIdTables& ids, bool running, PendingToast& toast);

}  // namespace tarnwick
