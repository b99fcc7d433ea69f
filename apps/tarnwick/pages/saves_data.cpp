#include "tarnwick/pages/saves_data.h"

namespace tarnwick {

void save_data_card(const Palette&, const SaveDataCardInput&, EmulatorScanCache&, CardToast&, WidgetServices&) {}
bool emulator_scan_due(const EmulatorScanCache&, uint64_t, double) { return false; }
std::string_view shown_emulator_name(std::string_view emulator) { return emulator; }
std::string emulator_save_text(const EmulatorSave&, int64_t) { return {}; }
std::pair<std::string, Tone> import_save_folder(const std::filesystem::path&, const std::filesystem::path&, uint64_t,
                                                std::string_view) {
  return {"not built yet", Tone::Error};
}
std::pair<std::string, Tone> export_current_save(const std::filesystem::path&, uint64_t, const std::filesystem::path&) {
  return {"not built yet", Tone::Error};
}

}  // namespace tarnwick
