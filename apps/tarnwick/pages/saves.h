#pragma once
// The Saves page (page 2): the profile carousel with its cards and actions,
// the create, rename and delete modals, then the current save, its slots,
// the save editor, the backups and the Save data card.
//
// Index: the frame | actions | geometry | carousel pieces | cards | portraits | modals

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/saves/save_load.h"
#include "tarnwick/saves/saves_state.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

// ---------------------------------------------------------------- the frame

void saves_page(LauncherApp& app, const Palette& p);

// The owner id: the game data's, else control.nacp's, else the game's program id.
uint64_t saves_owner_id(const LauncherApp& app);
// The id-name tables, scanned on the first call and kept for the run.
std::shared_ptr<const SaveIdTables> load_save_id_names(LauncherApp& app);
// Opens the slot in the editor (the tour's Saves stage, the slot rows, Manage Saves).
qv::Result<void> load_slot_summary(LauncherApp& app, const std::filesystem::path& slot);

// ---------------------------------------------------------------- actions

// The one request a frame of the carousel, its buttons and the keys; a later
// producer replaces an earlier one.
struct SavesAction {
  enum class Kind : uint8_t {
    Select, Step, OpenCreate, Load, Duplicate, ManageSaves, Export, OpenFolder, Rename, Delete, KeepCurrentSave
  };
  Kind kind = Kind::Select;
  std::string name;  // Select
  int step = 0;      // Step: -1 or +1
  bool operator==(const SavesAction&) const = default;
  static SavesAction of(Kind k) { return {k, {}, 0}; }
  static SavesAction stepping(int d) { return {Kind::Step, {}, d}; }
  static SavesAction select(std::string name) { return {Kind::Select, std::move(name), 0}; }
};
using ActionSlot = std::optional<SavesAction>;

// Carries out the action on the frame's profile list (what the page does at step 11).
void apply_saves_action(LauncherApp& app, const SavesAction& action, const std::filesystem::path& save_root,
                        uint64_t owner, bool running, PendingToast& toast);

// ---------------------------------------------------------------- geometry

struct CarouselGeometry {
  float width = 0;   // W, at least 320
  float gap = 0;     // g
  float centre = 0;  // C
  float side = 0;    // S, lowered when the row does not fit
  float spacer = 0;  // P, the small creation card
  float row = 0;     // what the row draws
  float left = 0;    // the offset that centres it
};
CarouselGeometry carousel_geometry(float available, float item_spacing, bool creation_centred);

// ---------------------------------------------------------------- carousel pieces

void saves_carousel(const Palette& p, const LauncherApp& app, const std::vector<ProfileCard>& cards, size_t centre,
                    const CarouselGeometry& g, const std::optional<std::string>& loaded, ActionSlot& action);
void carousel_nav_row(const Palette& p, size_t positions, size_t centre, ActionSlot& action);
void profile_header_row(const Palette& p, bool is_loaded, const ProfileCard& card, std::string_view status, Tone tone);
void profile_actions_row(const Palette& p, bool is_loaded, bool can_load, bool running, const ProfileCard& card,
                         ActionSlot& action);
void creation_choice_panel(const Palette& p, ActionSlot& action);

// ---------------------------------------------------------------- cards below the carousel

void start_here_card(const Palette& p, bool running, uint64_t current_files, const std::filesystem::path& save_root,
                     ActionSlot& action);
void current_save_card(const Palette& p, const std::filesystem::path& account, const std::vector<SlotFile>& files,
                       const std::optional<std::string>& loaded);
void current_slots_card(const Palette& p, const std::filesystem::path& save_root, const std::vector<SlotFile>& files,
                        LauncherApp& app, PendingToast& toast, bool running);
void backups_card(const Palette& p, const std::vector<SaveProfile>& backups, bool running, PendingToast& toast,
                  const std::filesystem::path& save_root, uint64_t owner, SavesState& state);
// "Open folder": creates the folder, then shows it in the file manager; failures ignored.
void open_folder_button(const Palette& p, const std::filesystem::path& folder);
// The sizes the cards show: "{:.1} MB" from 1 MiB, else "{} KB" rounded up, at least 1.
std::string size_text(uint64_t bytes);

// ---------------------------------------------------------------- the carousel's cards

void tone_chip(ImDrawList* dl, float x, float y, const Palette& p, std::string_view text, Tone tone);
ui::Response create_profile_card(const Palette& p, bool centre, float width, float height);
ui::Response save_slot_view(const Palette& p, const ProfileCard& card, const std::optional<std::string>& portrait,
                            bool centre, bool loaded, float width, float height);

// ---------------------------------------------------------------- portraits

// Cover-crops the portrait into `rect` and darkens its bottom; false, drawing
// nothing, when the name names no portrait. One texture per portrait a run.
bool load_portrait_textures(ImDrawList* dl, const ImRect& rect, const Palette& p, std::string_view name);
// The texture range that covers a `rect_w` x `rect_h` area with an image of that size, middle kept.
struct UvRange {
  ImVec2 min, max;
};
UvRange cover_crop(float image_w, float image_h, float rect_w, float rect_h);
// One 58 x 68 cell of the portrait picker; no key: the "Automatic" card.
ui::Response portrait_card(const Palette& p, const std::optional<std::string>& key, bool selected,
                           std::string_view caption);
// Textures made so far (tests: drawing many cards makes one each).
size_t portrait_textures_made();

// ---------------------------------------------------------------- modals (create, rename, delete)

void create_profile_modal(LauncherApp& app, const Palette& p, const std::vector<SaveProfile>& profiles,
                          const std::filesystem::path& save_root, uint64_t owner);
void rename_profile_modal(LauncherApp& app, const Palette& p, const std::vector<SaveProfile>& profiles,
                          const std::filesystem::path& save_root);
void delete_profile_modal(LauncherApp& app, const Palette& p, const std::filesystem::path& save_root);

}  // namespace tarnwick
