#include "tarnwick/shell/engine_readback.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string_view>


#include "qv-core/format.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/engine/settings_readback.h"
#include "tarnwick/engine/upscalers.h"
#include "tarnwick/gui/context.h"
#include "tarnwick/app/app.h"

namespace tarnwick {

namespace {

using Maps = EngineKeyMaps;

struct Word {
  std::string_view from, to;
};

std::optional<std::string> look_up(std::span<const Word> words, std::string_view value) {
  for (const Word& w : words)
    if (w.from == value) return std::string(w.to);
  return std::nullopt;
}

// A number the engine wrote; "nan" and "inf" read as numbers but mean nothing here.
std::optional<float> finite_number(std::string_view text) {
  auto v = parse_ini_float(text);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

constexpr Word kOutputs[] = {{"console", "Native display"},
                             {"720p", "1280 \u00d7 720"},
                             {"1080p", "1920 \u00d7 1080"},
                             {"1440p", "2560 \u00d7 1440"},
                             {"2160p", "3840 \u00d7 2160"}};
constexpr Word kWindowModes[] = {
    {"windowed", "Windowed"}, {"borderless", "Borderless window"}, {"exclusive", "Exclusive fullscreen"}};
constexpr Word kUpscaleQualities[] = {{"native", "Native"},
                                      {"quality", "Quality"},
                                      {"balanced", "Balanced"},
                                      {"performance", "Performance"},
                                      {"ultraperformance", "Ultra performance"},
                                      {"ultra_performance", "Ultra performance"}};
constexpr Word kFrameGens[] = {{"0", "Off"},
                               {"off", "Off"},
                               {"false", "Off"},
                               {"1", "DLSS Frame Generation"},
                               {"2", "DLSS Frame Generation"},
                               {"on", "DLSS Frame Generation"},
                               {"true", "DLSS Frame Generation"},
                               {"dlss", "DLSS Frame Generation"},
                               {"fsr3", "FSR 3 Frame Generation"}};
constexpr Word kDlssUpscalers[] = {{"", "Automatic"},     {"auto", "Automatic"}, {"bilinear", "Bilinear"},
                                   {"taau", "TAAU"},      {"dlss", "DLSS"},      {"fsr3", "FSR 3"},
                                   {"xess", "XeSS"}};
constexpr Word kGpus[] = {
    {"", "Automatic"}, {"auto", "Automatic"}, {"automatic", "Automatic"}, {"discrete", "Discrete"},
    {"integrated", "Integrated"}};

std::optional<std::string> sharpening_text(std::string_view v) {
  const auto n = finite_number(v);
  if (!n) return std::nullopt;
  if (*n <= 0.01f) return "Off";
  if (*n < 0.6f) return "Low";
  if (*n < 0.95f) return "Default";
  return "High";
}

std::optional<std::string> aspect_text(std::string_view v) {
  if (v.empty() || qv::equal_ignoring_ascii_case(v, "auto")) return std::nullopt;
  return aspect_label(v);
}

std::optional<std::string> astc_text(std::string_view v) {
  std::string s = qv::ascii_lowercase(v);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
  if (s == "Uncompressed" || s == "High" || s == "Fast") return s;
  return std::nullopt;
}

// Stores `value` in `field` when it differs; true when it did.
template <class T>
bool store(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}

bool adopt_text(const Maps& m, std::string_view key, std::string& field,
                const std::function<std::optional<std::string>(std::string_view)>& convert) {
  const auto value = game_changed_value(m.launcher, m.applied, m.game, key);
  if (!value) return false;
  const auto text = convert(*value);
  return text && store(field, *text);
}

std::function<std::optional<std::string>(std::string_view)> exact(std::span<const Word> words) {
  return [words](std::string_view v) { return look_up(words, v); };
}
std::function<std::optional<std::string>(std::string_view)> lowered(std::span<const Word> words) {
  return [words](std::string_view v) { return look_up(words, qv::ascii_lowercase(v)); };
}

const std::string* find(const qv::json::StringMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The launcher has not touched the key since Play wrote it.
bool unchanged_since_play(const Maps& m, std::string_view key) {
  const std::string* mine = find(m.launcher, key);
  const std::string* applied = find(m.applied, key);
  if (!mine || !applied) return !mine && !applied;
  return *mine == *applied;
}

std::optional<float> render_scale_of(const Maps& m) {
  if (!unchanged_since_play(m, "display.render_width") || !unchanged_since_play(m, "display.render_height"))
    return std::nullopt;
  auto number = [&](std::string_view key) -> std::optional<float> {
    const std::string* v = find(m.game, key);
    return v ? finite_number(*v) : std::nullopt;
  };
  std::optional<float> ratio;
  const auto render_width = number("display.render_width"), width = number("display.width");
  if (render_width && width && *render_width > 0 && *width > 0) ratio = *render_width / *width;
  else if (const auto percent = number("display.render_scale")) ratio = *percent / 100.0f;
  if (!ratio) return std::nullopt;
  const float scale = std::round(*ratio * 100.0f) / 100.0f;
  if (scale < 0.5f || scale > 2.0f) return std::nullopt;
  return scale;
}

std::atomic<uint64_t> g_last_readback_ms{0};

uint64_t system_ms() {
  using namespace std::chrono;
  const auto since = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return since < 0 ? 0 : uint64_t(since);
}

}  // namespace

bool adopt_changed_keys(const EngineKeyMaps& m, Graphics& g, float& master) {
  bool changed = false;
  changed |= adopt_text(m, "upscale.mode", g.upscaling, [](std::string_view v) { return upscaler_label(v); });
  changed |= adopt_text(m, "upscale.sharpness", g.sharpening, sharpening_text);
  changed |= adopt_text(m, "ravk.output", g.resolution, exact(kOutputs));
  changed |= adopt_text(m, "display.window_mode", g.display_mode, exact(kWindowModes));
  changed |= adopt_text(m, "display.aspect", g.aspect, aspect_text);
  changed |= adopt_text(m, "upscale.quality", g.upscale_quality, lowered(kUpscaleQualities));
  if (auto v = game_changed_value(m.launcher, m.applied, m.game, "upscale.scene_scale"))
    if (auto n = parse_ini_u32(*v)) changed |= store(g.scene_scale, std::clamp<uint32_t>(*n, 25, 100));
  changed |= adopt_text(m, "dlss.frame_gen", g.frame_gen, lowered(kFrameGens));
  changed |= adopt_text(m, "dlss.upscaler", g.dlss_upscaler, lowered(kDlssUpscalers));
  changed |= adopt_text(m, "display.astc_quality", g.astc_quality, astc_text);
  changed |= adopt_text(m, "gfx.gpu", g.gpu, lowered(kGpus));
  if (auto v = game_changed_value(m.launcher, m.applied, m.game, "display.vsync"))
    changed |= store(g.vsync, *v == "1" || *v == "on" || *v == "yes" || *v == "true");
  if (auto scale = render_scale_of(m)) changed |= store(g.render_scale, *scale);
  if (auto v = game_changed_value(m.launcher, m.applied, m.game, "display.fps_limit"))
    if (auto n = parse_ini_u32(*v); n && *n >= 30 && *n <= 240) changed |= store(g.frame_limit, *n);
  if (auto v = game_changed_value(m.launcher, m.applied, m.game, "audio.volume"))
    if (auto n = finite_number(*v)) changed |= store(master, std::clamp(*n, 0.0f, 1.0f));
  return changed;
}

bool readback_due(uint64_t& last_ms, uint64_t now_ms) {
  const uint64_t passed = now_ms > last_ms ? now_ms - last_ms : 0;
  if (passed < 1000) return false;
  last_ms = now_ms;
  return true;
}

bool adopt_engine_changes(LauncherApp& app, uint64_t now_ms) {
  uint64_t last = g_last_readback_ms.load();
  if (!readback_due(last, now_ms)) return false;
  g_last_readback_ms.store(last);
  const auto settings = read_engine_settings();
  if (!settings) return false;
  const EngineKeyMaps maps{graphics_ini_keys(app.config.graphics, app.config.audio.master), read_applied_keys(),
                           settings->raw};
  return adopt_changed_keys(maps, app.config.graphics, app.config.audio.master);
}

void adopt_engine_changes(LauncherApp& app) {
  if (adopt_engine_changes(app, system_ms())) gui::GuiContext::current().request_repaint();
}

void reset_engine_readback() { g_last_readback_ms.store(0); }

}  // namespace tarnwick
