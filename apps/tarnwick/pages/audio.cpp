#include "tarnwick/pages/audio.h"

namespace tarnwick {

void audio_device_section(const Palette&, std::string_view, const std::string&, uint32_t&) {}
void audio_mix_section(const Palette&, std::string_view, float&, float&, float&, float&) {}
void audio_live_section(const Palette&, bool&, std::string_view, std::string_view, float, const SyncState&) {}
void audio_page_sections(LauncherApp&, const Palette&) {}

}  // namespace tarnwick
