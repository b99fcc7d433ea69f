/*
 * Turns the engine's two ini files into one typed EngineSettings and keeps the result for a
 * second. A read goes from read_engine_settings to the process-wide cache, which under its lock
 * hands back the stored pointer or reads both files from the data folder's play folder and passes
 * them to engine_settings_from. Typed fields pick their file through lookup and either, and
 * numbers go through strict parsers, so a text with a stray character counts as no number rather
 * than as its leading digits. The other public functions work on the maps or text they are handed.
 */
#include "tarnwick/engine/settings_readback.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"

namespace tarnwick {

namespace fs = std::filesystem;

std::optional<uint32_t> parse_ini_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // all_of is true for an empty range, so the empty test is what refuses "" and a lone "+". A "-1"
  // or a padded " 12" fails the digit test.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;  // past 4294967295
  return v;
}

std::optional<float> parse_ini_float(std::string_view text) {
  // from_chars takes a "-" but no "+".
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  float v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // A number followed by other text, such as "1.5x", stops short of the end and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {

// The pointer goes into the map, so it is good only while the map keeps the entry. An entry with
// empty text is still found, and in either it hides the second map's value.
const std::string* lookup(const IniValues& values, std::string_view key) {
  auto it = values.find(std::string(key));
  return it == values.end() ? nullptr : &it->second;
}

// controls.ini's value first, then ravk.ini's.
const std::string* either(const IniValues& first, const IniValues& second, std::string_view key) {
  if (const auto* v = lookup(first, key)) return v;
  return lookup(second, key);
}

uint32_t number_or_zero(const std::string* text) {
  auto v = text ? parse_ini_u32(*text) : std::nullopt;
  return v.value_or(0);
}

uint32_t scaled(uint32_t size, float ratio) {
  const float v = std::trunc(static_cast<float>(size) * ratio);
  if (!(v > 0.0f)) return 0;
  // Converting a float past the 32-bit range is undefined. The literal rounds to 2^32 as a float,
  // and the next float below it still fits.
  if (v >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

}  // namespace

EngineSettings engine_settings_from(const IniValues& controls, const IniValues& ravk) {
  EngineSettings s;
  s.width = number_or_zero(either(controls, ravk, "display.width"));
  s.height = number_or_zero(either(controls, ravk, "display.height"));
  const auto* scale_text = either(controls, ravk, "display.render_scale");
  const auto* rw_text = either(controls, ravk, "display.render_width");
  const auto* rh_text = either(controls, ravk, "display.render_height");
  const auto rw = rw_text ? parse_ini_u32(*rw_text) : std::nullopt;
  const auto rh = rh_text ? parse_ini_u32(*rh_text) : std::nullopt;
  // One explicit side alone is not used: both must parse and be non-zero, or both sides come from
  // the scale.
  if (rw && rh && *rw != 0 && *rh != 0) {
    s.render_width = *rw;
    s.render_height = *rh;
  } else {
    const auto percent = scale_text ? parse_ini_u32(*scale_text) : std::nullopt;
    // A scale of 150 turns 1920x1080 into 2880x1620; 10 is held at a quarter, and a missing or
    // unreadable scale counts as 100.
    const float ratio = std::clamp(static_cast<float>(percent.value_or(100)) / 100.0f, 0.25f, 4.0f);
    s.render_width = scaled(s.width, ratio);
    s.render_height = scaled(s.height, ratio);
  }

  s.raw.insert(controls.begin(), controls.end());
  // With display.width 1280 in controls.ini and 1920 in ravk.ini, raw holds 1920 while the typed
  // width is 1280.
  for (const auto& [key, value] : ravk) s.raw.insert_or_assign(key, value);

  if (const auto* v = lookup(ravk, "ravk.output")) s.output = *v;
  if (const auto* v = either(ravk, controls, "upscale.mode")) s.upscale_mode = *v;
  if (const auto* v = either(controls, ravk, "display.window_mode")) s.window_mode = *v;
  if (const auto* v = either(controls, ravk, "display.vsync")) s.vsync = *v == "1" || *v == "on" || *v == "true";
  if (const auto* v = either(controls, ravk, "display.aspect")) s.aspect = *v;
  if (const auto* v = either(controls, ravk, "display.fps_limit")) s.fps_limit = *v;
  if (const auto* v = either(controls, ravk, "audio.volume"))
    if (auto f = parse_ini_float(*v)) s.volume = *f;
  return s;
}

EngineSettingsCache::EngineSettingsCache(Clock clock) : clock_(std::move(clock)) {}

std::shared_ptr<const EngineSettings> EngineSettingsCache::read() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // The time, not the pointer, says whether a result is kept, so a null result also spares the
  // files for a second.
  if (stored_at_ && now - *stored_at_ < std::chrono::seconds(1)) return stored_;

  std::shared_ptr<const EngineSettings> result;
  if (const auto data = data_dir()) {
    const IniValues ravk = read_ini_file(*data / "play" / "ravk.ini");
    const IniValues controls = read_ini_file(*data / "play" / "controls.ini");
    if (!ravk.empty() || !controls.empty())
      result = std::make_shared<const EngineSettings>(engine_settings_from(controls, ravk));
  }
  stored_at_ = now;
  stored_ = result;
  return result;
}

void EngineSettingsCache::forget() {
  std::lock_guard lock(mutex_);
  // Callers that still hold the earlier pointer keep their settings; only the cache's share is
  // dropped.
  stored_at_.reset();
  stored_.reset();
}

namespace {
EngineSettingsCache& process_settings_cache() {
  static EngineSettingsCache cache;
  return cache;
}
}  // namespace

std::shared_ptr<const EngineSettings> read_engine_settings() { return process_settings_cache().read(); }

void forget_engine_settings() { process_settings_cache().forget(); }

std::optional<std::string> ini_value_either(const IniValues& first, const IniValues& second, std::string_view key) {
  if (const auto* v = either(first, second, key)) return *v;
  return std::nullopt;
}

std::optional<std::string> game_changed_value(const EngineKeys& generated, const AppliedKeys& applied,
                                              const qv::json::StringMap& current, std::string_view key) {
  const auto g = generated.find(key);
  const auto a = applied.find(key);
  const auto c = current.find(key);
  if (g == generated.end() || a == applied.end() || c == current.end()) return std::nullopt;
  // Generated and applied 1920 with 1280 in the files gives "1280". If the launcher now generates
  // 2560 but last applied 1920, its own change is pending and nothing is taken over.
  if (a->second != g->second || c->second == g->second) return std::nullopt;
  return c->second;
}

std::string aspect_label(std::string_view aspect) {
  const std::string_view trimmed = qv::trim_whitespace(aspect);
  const auto r = parse_ini_float(trimmed);
  // "auto" and "16:9" end here, since neither parses whole as a number.
  if (!r) return std::string(trimmed);
  constexpr std::pair<float, std::string_view> kRatios[] = {
      {16.0f / 9.0f, "16:9"}, {1.6f, "16:10"}, {21.0f / 9.0f, "21:9"}, {32.0f / 9.0f, "32:9"}};
  for (const auto& [ratio, label] : kRatios)
    if (std::fabs(*r - ratio) < 0.001f) return std::string(label);
  if (*r >= 1.0f && *r <= 5.0f) return fmt::format("{:.3f}:1", *r);
  return std::string(trimmed);
}

}  // namespace tarnwick
