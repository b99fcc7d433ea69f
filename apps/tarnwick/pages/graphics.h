#pragma once
// The Graphics page: the Advanced view (`graphics_page`) and the sections
// both views are made of. The Standard view is the router's; it draws the
// presets, Standard display and Standard picture sections from here. Every
// section edits `Config` in memory only; the autosave stores it and Play
// writes the engine's files.
//
// Index: cards | presets | display and picture | rendering | memory | shaders | summary | the page

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tarnwick/engine/graphics_changes.h"
#include "tarnwick/engine/memory_facts.h"
#include "tarnwick/engine/settings_readback.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// ---------------------------------------------------------------- cards

// Every card of the settings pages: the shell's section card over its drop
// shadow, named `name` in the access tree.
void settings_card(const Palette& p, const std::function<void()>& content, std::string_view name = "settings-card");
// A settings card whose open flag lives in the toolkit's memory under
// ("section-drawer", key), as the shell's drawers; `open_when_new` until it is
// stored. The card is named `name`, with `value` and its open flag.
void settings_drawer(const Palette& p, std::string_view key, bool open_when_new,
                     const std::function<void(bool& open)>& content, std::string_view name = "settings-card",
                     std::string_view value = {});
// The drawer keys of the Graphics page.
inline constexpr std::string_view kMemoryDrawer = "memory-profile";
inline constexpr std::string_view kUpscalerDrawer = "upscaler-files";
inline constexpr std::string_view kReshadeDrawer = "reshade";
inline constexpr std::string_view kShaderDrawer = "shader-compilation";
inline constexpr std::string_view kLiveDrawer = "graphics-live";

// ---------------------------------------------------------------- presets (Standard view)

// Writes the index of a pressed preset into `chosen_preset` (kNoPreset otherwise).
void graphics_presets_section(const Palette& p, std::string_view caption, uint8_t& chosen_preset,
                              const Graphics& g);
// After the card: the chosen preset's fields and its activity line.
void apply_chosen_preset(LauncherApp& app, uint8_t chosen_preset);
// The Standard view's last row; its button switches to the Advanced view.
void show_advanced_graphics(LauncherApp& app, const Palette& p);

// ---------------------------------------------------------------- display and picture

void display_section(const Palette& p, std::string_view caption, std::string& resolution, std::string& display_mode,
                     bool& vsync, uint32_t& frame_limit, std::string& aspect);
void standard_display_section(const Palette& p, std::string_view caption, std::string& resolution,
                              std::string& display_mode, bool& vsync, uint32_t& frame_limit);
// `render_scale_help`: render_scale_help of the settings.
void standard_picture_section(const Palette& p, std::string_view caption, float& render_scale,
                              std::string& upscaling, std::string& sharpening, bool& shader_precompile,
                              std::string_view render_scale_help);
// The Render scale row's help, with the picture size the launcher writes and
// the control that last set it.
std::string render_scale_help(const Graphics& g);

// ---------------------------------------------------------------- rendering

// The Upscaling row's help text for the setting and the DLL sets found.
std::string upscaling_help_text(std::string_view upscaling, const UpscalerDlls& dlls);
// The AMD preset can be pressed: the FSR set holds amd_fidelityfx_vk.dll as a regular file.
bool amd_preset_available(const UpscalerDlls& dlls);
void rendering_section(const Palette& p, std::string_view caption, Graphics& g);

// ---------------------------------------------------------------- memory

struct MemorySectionInputs {
  bool& open;
  std::string_view title;
  std::string_view status;
  const MemoryFacts& facts;
  const MemoryAssessment& assessment;
  bool low_memory;
  bool dismissed;
  const Graphics& current;
  const std::optional<Graphics>& previous;
};
void gpu_memory_section(const Palette& p, const MemorySectionInputs& in, LowMemoryRequests& requests);
void low_memory_actions(const Palette& p, bool low_memory, bool offer_not_now, LowMemoryRequests& requests);
// The drawer drawn in its card and the three requests carried out.
void memory_profile_drawer(LauncherApp& app, const Palette& p);

// ---------------------------------------------------------------- shaders

void shader_compilation_section(const Palette& p, bool& open, std::string_view title, std::string_view status,
                                uint32_t& threads, std::string& priority, bool& eco);

// ---------------------------------------------------------------- summary

// The sync lines at 12.5 pt in `colour`.
void setting_sync_text(Color colour, const SyncState& state);
void engine_picture_summary(const Palette& p, bool& open, std::string_view title, std::string_view status,
                            const EngineSettings& engine, const SyncState& state);

// ---------------------------------------------------------------- the page

// The Advanced view, drawn by the router when `interface_mode` is Advanced.
void graphics_page(LauncherApp& app);

}  // namespace tarnwick
