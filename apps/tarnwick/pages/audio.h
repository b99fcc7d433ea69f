#pragma once
// The Audio page's sections: the Output and Mix cards and the drawer that
// shows the master volume the engine's files hold. They change the `audio`
// section of `Config` in memory; only the master volume reaches the engine,
// written by Play.

#include <cstdint>
#include <string>
#include <string_view>

#include "tarnwick/engine/graphics_changes.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

inline constexpr std::string_view kAudioLiveDrawer = "audio-live";

void audio_device_section(const Palette& p, std::string_view caption, const std::string& device,
                          uint32_t& buffer_ms);
// Each slider edits a whole percentage; a change stores value / 100.
void audio_mix_section(const Palette& p, std::string_view caption, float& master, float& music, float& effects,
                       float& voice);
void audio_live_section(const Palette& p, bool& open, std::string_view title, std::string_view status,
                        float engine_volume, const SyncState& state);
// "audio.volume" as Play writes it (the master volume clamped to 0..1, two
// decimals), so a volume Play wrote compares equal.
std::string launcher_volume_text(float master);
// "Master {} %" with the engine's own volume times 100, no decimals.
std::string engine_master_text(float engine_volume);

}  // namespace tarnwick
