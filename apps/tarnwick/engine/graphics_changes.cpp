/*
 * Turns graphics and audio settings into the short texts a page shows, and copies preset rows into
 * them. For the sync state, each launcher key is compared with the value in the game's file and
 * with the one applied last, sorted into one of two label lists, and sync_lines makes sentences of
 * these. The functions work on their arguments alone, except that the shorter
 * diff_engine_ini_settings first reads the applied keys. Volumes are formatted by moving the
 * decimal point in their digits, without multiplying.
 */
#include "tarnwick/engine/graphics_changes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qv-core/utf8.h"

namespace tarnwick {

namespace {

void sort_unique(std::vector<std::string>& labels) {
  // unique drops only equal neighbours, so the sort has to come first. Width and height that both
  // differ give "resolution" twice, and one is left.
  std::ranges::sort(labels);  // std::string compares by bytes
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
}

}  // namespace

// ---------------------------------------------------------------- changes

std::vector<std::string> graphics_changes(const Graphics& o, const Graphics& n) {
  std::vector<std::string> out;
  // Takes the old value first but prints the new one first: "Upscaling: FSR 1.0 (was Off)".
  auto text = [&](const std::string& a, const std::string& b, std::string_view what) {
    if (a != b) out.push_back(fmt::format("{}: {} (was {})", what, b, a));
  };
  text(o.resolution, n.resolution, "Output");
  // The tolerance keeps rounding noise from counting as a change: 0.75 against 0.7505 gives no
  // line.
  if (std::fabs(double(n.render_scale) - double(o.render_scale)) > 0.001)
    out.push_back(fmt::format("Render scale: {:.2f}\u00d7 (was {:.2f}\u00d7)", n.render_scale, o.render_scale));
  if (o.scene_scale != n.scene_scale)
    out.push_back(fmt::format("Scene scale: {} % (was {} %)", n.scene_scale, o.scene_scale));
  text(o.upscaling, n.upscaling, "Upscaling");
  text(o.upscale_quality, n.upscale_quality, "Upscaler quality");
  text(o.frame_gen, n.frame_gen, "Frame generation");
  text(o.astc_quality, n.astc_quality, "Texture quality");
  // Three fields share one line, so a change in any of them prints all three: "Shader compilation:
  // 1 thread, idle priority, efficiency mode on".
  if (o.compile_threads != n.compile_threads || o.compile_priority != n.compile_priority ||
      o.compile_eco != n.compile_eco)
    out.push_back(fmt::format("Shader compilation: {} thread{}, {} priority, efficiency mode {}", n.compile_threads,
                              n.compile_threads == 1 ? "" : "s", qv::utf8_lower(n.compile_priority),
                              n.compile_eco ? "on" : "off"));
  return out;
}

// ---------------------------------------------------------------- presets

const std::array<GraphicsPresetRow, 3> kGraphicsPresets = {{
    {"Performance", "Lower internal resolution with FSR 1.0 and a 60 fps cap", 0.75f, "FSR 1.0", "Default"},
    {"Balanced", "Native render scale, no upscaler, 60 fps cap", 1.0f, "Off", "Default"},
    {"Quality", "Native render scale with sharper output", 1.0f, "Off", "High"},
}};

std::string apply_graphics_preset(Graphics& g, uint8_t index) {
  // at() throws for an index past the table, kNoPreset included, and does so before any field of
  // `g` has changed.
  const GraphicsPresetRow& row = kGraphicsPresets.at(index);
  g.render_scale = row.render_scale;
  g.upscaling = row.upscaling;
  g.sharpening = row.sharpening;
  g.frame_limit = 60;
  g.vsync = true;
  g.shader_precompile = true;
  return fmt::format("{} graphics preset applied", row.label);
}

std::string preset_summary_text(const Graphics& g) {
  return fmt::format("Current: {:.2f}\u00d7 render scale \u00b7 {} \u00b7 {} fps cap \u00b7 {} shading", g.render_scale,
                     g.upscaling, g.frame_limit, g.shader_precompile ? "precompiled" : "on demand");
}

// The hover texts repeat the values of their row, so a changed number or priority has to be edited
// in both places.
const std::array<CpuPresetRow, 3> kCpuPresets = {{
    {"Quiet", "1 thread, idle priority, efficiency mode", 1, "Idle", true},
    {"Balanced", "2 threads, idle priority, efficiency mode", 2, "Idle", true},
    {"Fast", "4 threads, below normal priority, efficiency mode off", 4, "Below normal", false},
}};

void apply_cpu_preset(Graphics& g, const CpuPresetRow& row) {
  g.compile_threads = row.threads;
  g.compile_priority = row.priority;
  g.compile_eco = row.eco;
}

uint32_t compile_threads_from_label(std::string_view label) {
  // The one-character test comes first, so "16" gives 0 rather than 1. "6" gives 6, while "5" and
  // "7" are not in the list and give 0.
  if (label.size() == 1 && std::string_view("123468").find(label[0]) != std::string_view::npos)
    return uint32_t(label[0] - '0');
  return 0;
}

std::string compile_status_text(const Graphics& g) {
  return fmt::format("{} threads \u00b7 {}", g.compile_threads, qv::utf8_lower(g.compile_priority));
}

// ---------------------------------------------------------------- sync state

std::optional<std::string_view> sync_label(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"ravk.output", "resolution"},
      {"display.width", "resolution"},
      {"display.height", "resolution"},
      {"display.window_mode", "display mode"},
      {"display.aspect", "aspect ratio"},
      {"display.vsync", "vsync"},
      {"display.fps_limit", "frame-rate limit"},
      {"display.render_width", "render scale"},
      {"display.render_height", "render scale"},
      {"display.render_scale", "render scale"},
      {"upscale.mode", "upscaling"},
      {"audio.volume", "master volume"},
  };
  // Several keys share a label, and a key that is not in the table is left out of the comparison
  // altogether.
  for (const auto& [k, label] : kLabels)
    if (k == key) return label;
  return std::nullopt;
}

SyncState diff_engine_ini_settings(const EngineKeys& launcher, const qv::json::StringMap& file_values) {
  return diff_engine_ini_settings(launcher, file_values, read_applied_keys());
}

SyncState diff_engine_ini_settings(const EngineKeys& launcher, const qv::json::StringMap& file_values,
                                   const AppliedKeys& applied) {
  SyncState s;
  for (const auto& [key, value] : launcher) {
    const auto label = sync_label(key);
    if (!label) continue;
    const auto file = file_values.find(key);
    if (file != file_values.end() && file->second == value) continue;
    const auto wrote = applied.find(key);
    // Launcher "1", file "0", applied "1" counts as changed in the game; with applied "0" or no
    // entry it would be waiting. A key that was applied but is absent from the file goes into
    // neither list.
    if (wrote != applied.end() && wrote->second == value) {
      // Written at the last Play and not touched since: the game's menu changed it.
      if (file != file_values.end()) s.changed_in_game.emplace_back(*label);
      continue;
    }
    s.waiting.emplace_back(*label);
  }
  sort_unique(s.waiting);
  sort_unique(s.changed_in_game);
  return s;
}

std::vector<std::string> sync_lines(const SyncState& state) {
  std::vector<std::string> lines;
  if (!state.waiting.empty())
    lines.push_back(fmt::format("Waiting for the game's next start: {}.", fmt::join(state.waiting, ", ")));
  if (!state.changed_in_game.empty())
    lines.push_back(fmt::format("Changed in the game's own menu, so the launcher leaves it alone: {}.",
                                fmt::join(state.changed_in_game, ", ")));
  // With both lists empty there is still one line, so the result is never empty.
  if (lines.empty()) lines.emplace_back("The game's files match this page.");
  return lines;
}

// ---------------------------------------------------------------- texts

EngineKeys audio_sync_keys(float master) {
  // The text Play writes, so a volume it wrote compares equal.
  EngineKeys keys;
  // Only the volume entry is used, so the default Graphics and UpscalerDlls merely fill the
  // arguments. at() throws if the key is absent.
  keys["audio.volume"] = graphics_ini_keys(Graphics{}, master, UpscalerDlls{}).at("audio.volume");
  return keys;
}

// The volume's own shortest digits with the point moved two places: they read
// back to the same float, and no shorter text does (0.555f times 100 is
// 55.50000071525574..., yet "55.5" divided by 100 reads back as 0.555f).
std::string volume_percent_text(float volume) {
  // Infinity and NaN have no exponent to work on, so they leave before the text is split at 'e'.
  if (!std::isfinite(volume)) return fmt::format("{}", volume);
  // Zero, negative zero included, would come out of the padding below as "000".
  if (volume == 0.0f) return "0";
  char buf[32];
  const auto written = std::to_chars(buf, buf + sizeof buf, volume, std::chars_format::scientific);
  const std::string_view text(buf, written.ptr);  // "-5.55e-01"
  const size_t e = text.find('e');
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e + 1);
  // from_chars accepts a minus but no plus, so the '+' of "e+01" is stepped over.
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+'), exponent_text.data() + exponent_text.size(),
                  exponent);
  std::string out = volume < 0 ? "-" : "";
  std::string digits;
  for (char c : text.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  // One digit stands before the point in scientific form, and times 100 adds two places: 5.55e-01
  // gives -1 + 2 + 1 = 2, hence "55.5".
  const int before_point = exponent + 2 + 1;  // of the percentage
  // Very large and very small values keep an exponent instead of a long row of zeros: 1e-10 has
  // before_point -7 and gives "1e-8".
  if (before_point > 21 || before_point < -5) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + fmt::format("e{}", before_point - 1);
  }
  // 5e-04 has before_point -1, so one zero goes in after the point: "0.05".
  if (before_point <= 0) return out + "0." + std::string(size_t(-before_point), '0') + digits;
  const size_t whole = size_t(before_point);
  // 1.0 has the single digit "1" and before_point 3, so two zeros are added: "100".
  if (whole >= digits.size()) return out + digits + std::string(whole - digits.size(), '0');
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

}  // namespace tarnwick
