#include "tarnwick/engine/graphics_changes.h"

namespace tarnwick {

std::vector<std::string> graphics_changes(const Graphics&, const Graphics&) { return {}; }
const std::array<GraphicsPresetRow, 3> kGraphicsPresets = {};
std::string apply_graphics_preset(Graphics&, uint8_t) { return {}; }
std::string preset_summary_text(const Graphics&) { return {}; }
const std::array<CpuPresetRow, 3> kCpuPresets = {};
void apply_cpu_preset(Graphics&, const CpuPresetRow&) {}
uint32_t compile_threads_from_label(std::string_view) { return 0; }
std::string compile_status_text(const Graphics&) { return {}; }
std::optional<std::string_view> sync_label(std::string_view) { return std::nullopt; }
SyncState diff_engine_ini_settings(const EngineKeys&, const qv::json::StringMap&) { return {}; }
SyncState diff_engine_ini_settings(const EngineKeys&, const qv::json::StringMap&, const AppliedKeys&) { return {}; }
std::vector<std::string> sync_lines(const SyncState&) { return {}; }
EngineKeys audio_sync_keys(float) { return {}; }
std::string volume_percent_text(float) { return {}; }

}  // namespace tarnwick
