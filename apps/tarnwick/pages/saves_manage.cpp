#include "tarnwick/pages/saves_manage.h"

#include "tarnwick/shell/app.h"

namespace tarnwick {

void manage_saves_modal(LauncherApp&, const std::filesystem::path&, uint64_t, const SaveIdTables&, const Palette&, bool,
                        std::optional<StatusLine>&, WidgetServices&) {}

float manage_panel_width(float screen_width) { return screen_width; }
float snap_px(float v) { return v; }

void manage_saves_body(ManageSavesFrame&, WidgetServices&) {}
void manage_saves_header_row(ManageSavesFrame&) {}
void portrait_picker(ManageSavesFrame&) {}
void slot_row(ManageSavesFrame&, const SlotListing&, std::string_view, std::string_view) {}
void slot_label_editor(ManageSavesFrame&, const SlotListing&) {}
void slot_remove_confirm(ManageSavesFrame&, const SlotListing&) {}

std::string slot_size_text(uint64_t) { return {}; }
std::string slot_facts_line(const SlotListing&) { return {}; }
std::string slot_label(const std::map<std::string, std::string>&, const SlotListing& slot) {
  return slot.relative_name;
}
std::optional<size_t> marked_portrait(const std::optional<std::string>&) { return std::nullopt; }
void store_slot_label(std::map<std::string, std::string>&, const std::string&, std::string_view) {}
StatusLine back_up_slot(const std::filesystem::path&, std::string_view, const std::filesystem::path&, std::string_view) {
  return {"not built yet", Tone::Error};
}
StatusLine restore_slot(const std::filesystem::path&) { return {"not built yet", Tone::Error}; }
std::optional<StatusLine> export_slot_copy(const std::filesystem::path&, WidgetServices&) { return std::nullopt; }

}  // namespace tarnwick
