#include "tarnwick/pages/graphics.h"

#include "tarnwick/shell/page_frame.h"

namespace tarnwick {

void settings_card(const Palette& p, const std::function<void()>& content) { section_card(p, content); }
void graphics_presets_section(const Palette&, std::string_view, uint8_t& chosen_preset, const Graphics&) {
  chosen_preset = kNoPreset;
}
void apply_chosen_preset(LauncherApp&, uint8_t) {}
void show_advanced_graphics(LauncherApp&, const Palette&) {}
void display_section(const Palette&, std::string_view, std::string&, std::string&, bool&, uint32_t&, std::string&) {}
void standard_display_section(const Palette&, std::string_view, std::string&, std::string&, bool&, uint32_t&) {}
void standard_picture_section(const Palette&, std::string_view, float&, std::string&, std::string&, bool&) {}
std::string upscaling_help_text(std::string_view, const UpscalerDlls&) { return {}; }
bool amd_preset_available(const UpscalerDlls&) { return false; }
void rendering_section(const Palette&, std::string_view, Graphics&) {}
void gpu_memory_section(const Palette&, const MemorySectionInputs&, LowMemoryRequests&) {}
void low_memory_actions(const Palette&, bool, bool, LowMemoryRequests&) {}
void memory_profile_drawer(LauncherApp&, const Palette&) {}
void shader_compilation_section(const Palette&, bool&, std::string_view, std::string_view, uint32_t&, std::string&,
                                bool&) {}
void setting_sync_text(Color, const SyncState&) {}
void engine_picture_summary(const Palette&, bool&, std::string_view, std::string_view, const EngineSettings&,
                            const SyncState&) {}
void graphics_page(LauncherApp&) {}

}  // namespace tarnwick
