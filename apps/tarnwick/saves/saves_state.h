#pragma once
// What the Saves page keeps between frames: the card cache, the carousel's
// centre, the modal forms, the slot open in the editor and the id-name
// tables. Plain data; the page (pages/saves.h) and the load (save_load.h)
// change it on the UI thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-platform/background_value.h"
#include "tarnwick/saves/save_ids.h"
#include "tarnwick/saves/save_names.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/saves/saves_listing.h"
#include "tarnwick/saves/slot_edit.h"
#include "tarnwick/saves/slot_listing.h"
#include "tarnwick/settings/page.h"

namespace tarnwick {

class SaveWork;

// One frame's message: a later writer replaces an earlier one.
using PendingToast = std::optional<std::pair<std::string, Tone>>;

// The summary of one profile's slots. A readable slot is one that decodes,
// the test loading the profile makes; a failed checksum is told apart, as
// the game may still take the slot.
struct ProfileSlots {
  std::vector<SlotListing> slots;  // newest first
  std::optional<std::string> character;  // portrait key of the representative slot
  std::optional<uint32_t> gold;
  std::optional<uint32_t> renown;
  uint64_t units = 0;
  uint64_t readable = 0;         // slots that decode
  uint64_t checksums_off = 0;    // of those, slots whose checksums do not match
};

struct ProfileCard {
  SaveProfile profile;
  ProfileSlots slots;
  bool empty = false;  // is_empty_profile of the folder, taken at the rebuild
};

struct ProfileCardCache {
  std::vector<ProfileCard> cards;     // in profile-list order
  std::optional<std::string> content_match;  // first profile whose files equal the current save
  uint64_t signature = 0;
};

enum class CreateMode : uint8_t { Empty = 0, Duplicate = 1, Import = 2, KeepCurrent = 3 };

struct CreateProfileForm {
  std::string name;
  std::optional<std::string> source;  // the profile to duplicate
  std::optional<std::filesystem::path> import_folder;
  std::optional<std::string> error;
  CreateMode mode = CreateMode::Empty;
};

struct RenameProfileForm {
  std::string current;  // the name when the modal opened
  std::string text;     // the field
  std::optional<std::string> error;
};

struct SavesState {
  std::optional<std::string> loaded_profile;
  std::optional<std::string> selected_profile;
  bool creation_selected = false;
  std::optional<ProfileCardCache> profile_cards;
  // The cards are worked out on a worker (slot files decoded, each profile
  // compared with the current save); while the answer is awaited the page
  // shows a stand-in made of what is known.
  qv::platform::BackgroundValue<ProfileCardCache> card_work;
  bool cards_awaited = false;
  SavesListingCache listing;  // dropped with profile_cards, and by a change below the save root
  // --- modals, each open while present
  std::optional<CreateProfileForm> create_form;
  std::optional<RenameProfileForm> rename_form;
  std::optional<std::string> delete_request;
  // --- the save editor
  std::optional<SlotSummary> open_slot;
  bool editor_scroll_pending = false;
  // Built on first use (also when empty) and again when the game data they
  // were read from changes: `id_names_source` as last looked at.
  std::shared_ptr<const SaveIdTables> id_names;
  std::optional<GameDataNamesSource> id_names_source;
  std::optional<double> id_names_checked_at;  // page time, seconds
  // --- a save import or profile load running on a worker (save_work.h)
  std::shared_ptr<SaveWork> work;
  // --- whether the game runs, as last looked for (page time, seconds)
  std::optional<double> running_checked_at;
  bool running = false;
};

// --- small texts the cards share

// "No saves yet" (Info) for an empty profile, "No save files" (Warning),
// "{} unreadable" (Error), "{} of {} readable" (Warning), "{} slot{}" (Success),
// or, when every slot reads but some fail their checksums, "{} slot{}, {}
// with a checksum off" (Info).
std::pair<std::string, Tone> profile_status_text(const ProfileSlots& slots, bool empty_profile);
// At most `max_chars` scalar values: the first max_chars - 1, cut back to a
// space lying less than 12 bytes before their end, then "…".
std::string ellipsize(std::string_view text, size_t max_chars);
// The slots summarised: the first readable entry (else the first) represents them.
ProfileSlots summarise_slots(std::vector<SlotListing> slots);
// Hashes length-prefixed fields, so ("ab","c") and ("a","bc") differ.
uint64_t profile_list_signature(const std::vector<SaveProfile>& profiles);
// The first character in full Unicode upper case ("ß" gives "SS"), "+" for an empty name.
std::string profile_initial(std::string_view name);

}  // namespace tarnwick
