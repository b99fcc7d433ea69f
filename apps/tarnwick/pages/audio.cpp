/*
 * Draws the Audio page's Output and Mix rows and the drawer with the engine's own volume, and
 * builds the two volume texts. The sliders work on references to the caller's fields, so a change
 * lands there while the row is drawn, and nothing is saved to disk here. The mix fields hold
 * fractions while their sliders show whole percentages; percent_row converts both ways.
 */
#include "tarnwick/pages/audio.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "tarnwick/engine/settings_readback.h"
#include "tarnwick/pages/graphics.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/option_rows.h"

namespace tarnwick {

namespace {

constexpr SliderRange kPercent{0, 100, 0, " %"};

// A slider over the whole percentage of a fraction; a change stores value / 100, unrounded.
RowControl percent_row(const Palette& p, float& field, std::string_view name) {
  // The width leaves room for the track, the value text and 12 more, and is at least 150. The
  // lambda keeps references to p and field, so both must live until the row has run it.
  return {std::max(kSliderTrackWidth + slider_value_width(kPercent.minimum, kPercent.maximum, 0, kPercent.suffix) + 12,
                   150.0f),
          22,
          [&p, &field, name] {
            // The rounding is for display only: a stored 0.756 shows as 76 % and stays 0.756 until
            // the slider is moved, when 80 is stored as 0.8.
            float percent = std::round(field * 100.0f);
            ImGui::SetNextItemWidth(kSliderTrackWidth);
            if (labelled_slider({percent, kPercent.minimum, kPercent.maximum, 0, kPercent.suffix, false, true, name}, p)
                    .changed)
              field = percent / 100.0f;
          }};
}

}  // namespace

void audio_device_section(const Palette& p, std::string_view caption, const std::string& device,
                          uint32_t& buffer_ms) {
  option_section_caption(p, caption);
#if defined(_WIN32)
  constexpr std::string_view kDeviceNote = "The output device follows the Windows default until device selection lands.";
#else
  constexpr std::string_view kDeviceNote = "The output device follows the system default until device selection lands.";
#endif
  option_section_row(p, "Device", kDeviceNote,
                     text_control(p, device, ui::Family::Proportional, 13.0f));
  option_section_row(p, "Buffer", "Larger buffers resist crackling; smaller ones reduce latency.",
                     whole_number_slider(p, buffer_ms, {10, 200, 0, " ms"}, "Buffer"));
}

void audio_mix_section(const Palette& p, std::string_view caption, float& master, float& music, float& effects,
                       float& voice) {
  option_section_caption(p, caption);
  option_section_row(p, "Master", "The volume play mode mixes at, from the game's next start.",
                     percent_row(p, master, "Master"));
  option_section_row(p, "Music", "", percent_row(p, music, "Music"));
  option_section_row(p, "Effects", "", percent_row(p, effects, "Effects"));
  option_section_row(p, "Voice", "", percent_row(p, voice, "Voice"));
}

void audio_live_section(const Palette& p, bool& open, std::string_view title, std::string_view status,
                        float engine_volume, const SyncState& state) {
  section_drawer_header(p, title, status, open);
  if (!open) return;
  drawer_rule(p);
  key_value_row(p, "Master volume", fmt::format("{} %", volume_percent_text(engine_volume)));
  setting_sync_text(p.text_muted, state);
}

// Looked up in the keys audio_sync_keys builds rather than formatted here, so the two texts cannot
// drift apart.
std::string launcher_volume_text(float master) { return audio_sync_keys(master).at("audio.volume"); }

std::string engine_master_text(float engine_volume) {
  return fmt::format("Master {} %", volume_percent_text(engine_volume));
}

}  // namespace tarnwick
