#pragma once
// What the settings pages compute about the graphics and audio settings: the
// lines that say how two settings differ, the one-press presets, and the sync
// state that tells which engine settings wait for the game's next start and
// which the game changed in its own menu.
//
// Index: changes | presets | sync state | texts

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/settings/settings.h"

namespace tarnwick {

// ---------------------------------------------------------------- changes

// One line per differing setting, in a fixed order; the shader-compilation
// line names only the new values.
std::vector<std::string> graphics_changes(const Graphics& old_g, const Graphics& new_g);

// ---------------------------------------------------------------- presets

struct GraphicsPresetRow {
  std::string_view label;
  std::string_view hover;
  float render_scale;
  std::string_view upscaling;
  std::string_view sharpening;
};
inline constexpr uint8_t kNoPreset = 255;
extern const std::array<GraphicsPresetRow, 3> kGraphicsPresets;
// Writes the preset's six fields; the activity line "{label} graphics preset applied".
std::string apply_graphics_preset(Graphics& g, uint8_t index);
// "Current: 1.00× render scale · Off · 60 fps cap · precompiled shading".
std::string preset_summary_text(const Graphics& g);

struct CpuPresetRow {
  std::string_view label;
  std::string_view hover;
  uint32_t threads;
  std::string_view priority;
  bool eco;
};
extern const std::array<CpuPresetRow, 3> kCpuPresets;  // Quiet, Balanced, Fast
void apply_cpu_preset(Graphics& g, const CpuPresetRow& row);
// "Automatic" -> 0, an offered digit -> itself, anything else -> 0.
uint32_t compile_threads_from_label(std::string_view label);
// "{threads} threads · {priority lower-cased}".
std::string compile_status_text(const Graphics& g);

// ---------------------------------------------------------------- sync state

struct SyncState {
  std::vector<std::string> waiting;          // sorted by bytes, no repeats
  std::vector<std::string> changed_in_game;  // the same
  bool operator==(const SyncState&) const = default;
};

// The label of one of the twelve engine keys that take part; none for the others.
std::optional<std::string_view> sync_label(std::string_view key);
// Reads applied.json (read_applied_keys) and compares.
SyncState diff_engine_ini_settings(const EngineKeys& launcher, const qv::json::StringMap& file_values);
// The comparison over given applied keys.
SyncState diff_engine_ini_settings(const EngineKeys& launcher, const qv::json::StringMap& file_values,
                                   const AppliedKeys& applied);
// The lines the sync state is shown with, in order.
std::vector<std::string> sync_lines(const SyncState& state);

// ---------------------------------------------------------------- texts

// The Audio page's one key: "audio.volume" as Play writes it.
EngineKeys audio_sync_keys(float master);
// A volume of 1.0 = 100 as a percentage, in the fewest digits that read back
// (divided by 100) as the same volume: 0.555 gives "55.5".
std::string volume_percent_text(float volume);

}  // namespace tarnwick
