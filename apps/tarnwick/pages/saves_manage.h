#pragma once
// The manage-saves modal of the Saves page: one profile's slot files with
// their actions, the card's portrait and the slots' labels. The driver draws
// the veil and the panel, hands the body the modal's state and carries out
// what the body asked for in the same frame, on the UI thread.
//
//   State and requests     ManageSavesState .. ManageSavesFrame
//   Driver                 manage_saves_modal, manage_panel_width, snap_px
//   Body                   manage_saves_body and its rows
//   Texts and slot work    slot_facts_line .. export_slot_copy

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/saves/save_ids.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/saves/saves_state.h"
#include "tarnwick/saves/slot_listing.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/services.h"
#include "tarnwick/app/page_states.h"

namespace tarnwick {

struct LauncherApp;

// --- State and requests


// The portrait picker's answer for one frame.
struct PortraitRequest {
  enum class Kind : uint8_t { Unchanged, Clear, Set };
  Kind kind = Kind::Unchanged;
  std::string key;  // for Set
};

// The slots the body asks the driver to act on, each by its file path.
struct SlotRequests {
  std::optional<std::filesystem::path> open, back_up, restore, export_to, move;
};

// Everything the body sees and may change in one frame.
struct ManageSavesFrame {
  LauncherApp& app;
  const SaveProfile& profile;
  const Palette& palette;
  ManageSavesState& state;
  const ProfileSlots& summary;  // its `slots`: this frame's copy of the list
  bool empty_profile = false;   // is_empty_profile of the folder
  std::optional<std::string> current_portrait;
  bool running = false;
  PendingToast& toast;  // the Saves page's
  const std::filesystem::path& save_root;
  uint64_t owner = 0;
  std::optional<std::string> loaded_profile;
  // What the body asks for.
  PortraitRequest portrait;
  SlotRequests requests;
  bool close = false;
};

// --- Driver

// Draws the modal while app.manage_saves is present and acts on its requests.
void manage_saves_modal(LauncherApp& app, const Palette& p, const std::filesystem::path& save_root,
                        const SaveIdTables& ids, bool running, PendingToast& toast);

// The screen width less 40, within 300..780 (300 wins on narrow screens).
float manage_panel_width(float screen_width);
// To the nearest 1/32 px, halves away from zero.
float snap_px(float v);

// --- Body

void manage_saves_body(ManageSavesFrame& f);
void manage_saves_header_row(ManageSavesFrame& f);
void portrait_picker(ManageSavesFrame& f);
void slot_row(ManageSavesFrame& f, const SlotListing& slot, std::string_view label, std::string_view facts,
              bool restorable);
void slot_label_editor(ManageSavesFrame& f, const SlotListing& slot);
void slot_remove_confirm(ManageSavesFrame& f, const SlotListing& slot);

// --- Texts and slot work

// The stamp that names backups: whole seconds since 1970 by app.unix_seconds, "0" before it.
std::string backup_stamp(const LauncherApp& app);
// Gold, renown, units, difficulty, playthrough and flags, those present, joined by two spaces.
std::string slot_facts_line(const SlotListing& slot);
// The label shown for a slot: its entry in `labels`, else its relative name.
std::string slot_label(const std::map<std::string, std::string, std::less<>>& labels, const SlotListing& slot);
// The portrait the picker marks for a stored key (ASCII case ignored); none
// for "Automatic": no key, or one that names no portrait.
std::optional<size_t> marked_portrait(const std::optional<std::string>& current);
// Save name: the text trimmed, cut to 48 characters; an empty one removes the entry.
void store_slot_label(std::map<std::string, std::string, std::less<>>& labels, const std::string& relative_name,
                      std::string_view text);

// backups\<stamp>-<profile>-<file name or "slot">, created exclusively
// (" (2)", " (3)" when taken): "Backed up to {}" or the failure.
std::pair<std::string, Tone> back_up_slot(const std::filesystem::path& save_root, std::string_view profile,
                                          const std::filesystem::path& slot, std::string_view stamp);
// The slot's present content kept as .bak or the next free .bak<n>, then the
// last copy put over the slot through a temporary beside it.
std::pair<std::string, Tone> restore_slot(const std::filesystem::path& slot);
// The save dialog, then the copy; none when the dialog was cancelled.
std::optional<std::pair<std::string, Tone>> export_slot_copy(const std::filesystem::path& slot,
                                                             WidgetServices& services);

}  // namespace tarnwick
