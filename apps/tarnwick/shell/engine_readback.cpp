/*
 * Brings settings changed inside the game back into the launcher's own. Three key maps are
 * compared: what the launcher would generate now, what was last applied, and what the game's
 * settings hold. adopt_changed_keys converts each value the game changed into the launcher's
 * wording, and take_engine_changes then records the taken keys as applied so that the next change
 * is recognised too. adopt_engine_changes is the entry point: it reads at most once a second,
 * against a time shared by all callers, and asks for a repaint when something was taken.
 */
#include "tarnwick/shell/engine_readback.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string_view>
#include <vector>


#include "qv-core/format.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/engine/settings_readback.h"
#include "tarnwick/engine/upscalers.h"
#include "tarnwick/gui/context.h"
#include "tarnwick/app/app.h"

namespace tarnwick {

namespace {

using Maps = EngineKeyMaps;

// Both views point at string literals in the tables below, so a Word owns nothing and can be
// constexpr.
struct Word {
  std::string_view from, to;
};

// Compares exactly and returns the first match. An unknown word gives nullopt, which leaves the
// launcher's field as it was.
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

// Looked up through exact(), so the case has to match: "1080P" is not recognised.
constexpr Word kOutputs[] = {{"console", "Native display"},
                             {"720p", "1280 \u00d7 720"},
                             {"1080p", "1920 \u00d7 1080"},
                             {"1440p", "2560 \u00d7 1440"},
                             {"2160p", "3840 \u00d7 2160"}};
constexpr Word kWindowModes[] = {
    {"windowed", "Windowed"}, {"borderless", "Borderless window"}, {"exclusive", "Exclusive fullscreen"}};
// Looked up through lowered(), which lowercases only the incoming value, so the left-hand words
// must be lower case. Two spellings lead to the same ultra performance label.
constexpr Word kUpscaleQualities[] = {{"native", "Native"},
                                      {"quality", "Quality"},
                                      {"balanced", "Balanced"},
                                      {"performance", "Performance"},
                                      {"ultraperformance", "Ultra performance"},
                                      {"ultra_performance", "Ultra performance"}};
// Several spellings share a label. Numbers are matched as text, so "1" is found but "01" is not.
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

// Turns a continuous value into one of four labels, each limit belonging to the step above except
// the first: 0.005 gives Off, 0.5 Low, 0.7 Default and 1 High. Negative numbers are Off; text that
// is no finite number changes nothing.
std::optional<std::string> sharpening_text(std::string_view v) {
  const auto n = finite_number(v);
  if (!n) return std::nullopt;
  if (*n <= 0.01f) return "Off";
  if (*n < 0.6f) return "Low";
  if (*n < 0.95f) return "Default";
  return "High";
}

// An automatic aspect returns nullopt, so the launcher keeps the aspect it has.
std::optional<std::string> aspect_text(std::string_view v) {
  if (v.empty() || qv::equal_ignoring_ascii_case(v, "auto")) return std::nullopt;
  return aspect_label(v);
}

// Normalises the case before comparing: "HIGH" becomes "high", then "High". Only the three labels
// pass, so another word cannot reach the settings.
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

// The keys whose game values were taken, in the order asked.
using Adopted = std::vector<std::string>;

// A key is adopted only if three things hold: the game changed it, the converter knows the value,
// and the field really differs afterwards. A failure at any step leaves both the field and the
// list untouched.
void adopt_text(const Maps& m, std::string_view key, std::string& field,
                const std::function<std::optional<std::string>(std::string_view)>& convert, Adopted& adopted) {
  const auto value = game_changed_value(m.launcher, m.applied, m.game, key);
  if (!value) return;
  const auto text = convert(*value);
  if (text && store(field, *text)) adopted.emplace_back(key);
}

// The returned function keeps only a span, so the table has to outlive it; the constexpr tables
// above do.
std::function<std::optional<std::string>(std::string_view)> exact(std::span<const Word> words) {
  return [words](std::string_view v) { return look_up(words, v); };
}
std::function<std::optional<std::string>(std::string_view)> lowered(std::span<const Word> words) {
  return [words](std::string_view v) { return look_up(words, qv::ascii_lowercase(v)); };
}

// Returns a pointer into the map, valid while that entry exists. Null means the key is missing,
// which the callers treat differently from a value.
const std::string* find(const qv::json::StringMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The launcher has not touched the key since Play wrote it.
bool unchanged_since_play(const Maps& m, std::string_view key) {
  // A key missing from both maps counts as unchanged; missing from just one, it counts as changed.
  const std::string* mine = find(m.launcher, key);
  const std::string* applied = find(m.applied, key);
  if (!mine || !applied) return !mine && !applied;
  return *mine == *applied;
}

// Both size keys hold what the launcher generates: the picture is taken.
bool sizes_taken(const Maps& m) {
  for (std::string_view key : {"display.render_width", "display.render_height"}) {
    const std::string* mine = find(m.launcher, key);
    const std::string* theirs = find(m.game, key);
    if (!mine || !theirs || *mine != *theirs) return false;
  }
  return true;
}

// The picture, while the launcher's own size keys are unchanged since Play: the
// render scale as the ratio rounded to hundredths, and an exact size the game
// wrote kept exact beside it, since that scale would not give it back.
bool adopt_picture(const Maps& m, Graphics& g) {
  // If the launcher's own size was edited since Play, that edit wins and the game's picture is not
  // taken.
  if (!unchanged_since_play(m, "display.render_width") || !unchanged_since_play(m, "display.render_height"))
    return false;
  if (sizes_taken(m)) return false;
  auto number = [&](std::string_view key) -> std::optional<float> {
    const std::string* v = find(m.game, key);
    return v ? finite_number(*v) : std::nullopt;
  };
  // A missing or unreadable size becomes 0, which below means that there is no exact size.
  auto whole = [&](std::string_view key) -> uint32_t {
    const std::string* v = find(m.game, key);
    return v ? parse_ini_u32(*v).value_or(0) : 0;
  };
  bool changed = false;
  std::optional<float> ratio;
  // The ratio comes from the widths alone: 2560 rendered for a width of 1920 is 1.333, stored as
  // 1.33. Without two positive widths the percentage is used, so 75 gives 0.75. A scale outside
  // 0.5 to 2 is not stored.
  const auto render_width = number("display.render_width"), width = number("display.width");
  if (render_width && width && *render_width > 0 && *width > 0) ratio = *render_width / *width;
  else if (const auto percent = number("display.render_scale")) ratio = *percent / 100.0f;
  if (ratio) {
    const float scale = std::round(*ratio * 100.0f) / 100.0f;
    if (scale >= 0.5f && scale <= 2.0f) changed |= store(g.render_scale, scale);
  }
  // Rounding is why the size is kept as well: 1.33 times 1920 is about 2554, not the 2560 the game
  // wrote. An exact size needs both numbers to be non-zero.
  const uint32_t w = whole("display.render_width"), h = whole("display.render_height");
  const Graphics before = g;
  if (w && h) set_exact_picture(g, w, h, kPictureByGame);
  else if (exact_picture(g)) set_exact_picture(g, 0, 0, {});  // the game sizes it from its scale again
  // The copy was made after the scale was stored, so the comparison sees only what
  // set_exact_picture altered; `changed` covers the scale.
  return changed || !(g == before);
}

std::atomic<uint64_t> g_last_readback_ms{0};

uint64_t system_ms() {
  using namespace std::chrono;
  const auto since = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return since < 0 ? 0 : uint64_t(since);
}

}  // namespace

// The maps stay fixed while the fields change, so each key is judged against the state before this
// pass. The result lists the keys whose values were taken, and an empty list means that nothing
// changed.
std::vector<std::string> adopt_changed_keys(const EngineKeyMaps& m, Graphics& g, float& master) {
  Adopted adopted;
  auto text = [&](std::string_view key, std::string& field,
                  const std::function<std::optional<std::string>(std::string_view)>& convert) {
    adopt_text(m, key, field, convert, adopted);
  };
  // A value the game changed, converted; the key counts when the field took it.
  auto value = [&](std::string_view key, auto& field, auto convert) {
    const auto v = game_changed_value(m.launcher, m.applied, m.game, key);
    if (!v) return;
    if (const auto converted = convert(*v); converted && store(field, *converted)) adopted.emplace_back(key);
  };
  text("upscale.mode", g.upscaling, [](std::string_view v) { return std::optional(upscaler_label(v)); });
  text("upscale.sharpness", g.sharpening, sharpening_text);
  text("ravk.output", g.resolution, exact(kOutputs));
  text("display.window_mode", g.display_mode, exact(kWindowModes));
  text("display.aspect", g.aspect, aspect_text);
  text("upscale.quality", g.upscale_quality, lowered(kUpscaleQualities));
  // Out-of-range numbers are pulled to the nearest limit: 10 becomes 25 and 130 becomes 100.
  value("upscale.scene_scale", g.scene_scale, [](std::string_view v) -> std::optional<uint32_t> {
    if (auto n = parse_ini_u32(v)) return std::clamp<uint32_t>(*n, 25, 100);
    return std::nullopt;
  });
  text("dlss.frame_gen", g.frame_gen, lowered(kFrameGens));
  text("dlss.upscaler", g.dlss_upscaler, lowered(kDlssUpscalers));
  text("display.astc_quality", g.astc_quality, astc_text);
  text("gfx.gpu", g.gpu, lowered(kGpus));
  // Never rejects a value: the four words listed mean on, and anything else means off.
  value("display.vsync", g.vsync,
        [](std::string_view v) { return std::optional(v == "1" || v == "on" || v == "yes" || v == "true"); });
  // The picture is one decision spread over three keys, so all three are recorded together even if
  // only one differed.
  if (adopt_picture(m, g))
    for (const char* key : {"display.render_width", "display.render_height", "display.render_scale"})
      adopted.emplace_back(key);
  // Unlike the scene scale, a limit outside 30 to 240 is refused, not clamped: 29 or 241 leaves
  // the launcher's limit as it is.
  value("display.fps_limit", g.frame_limit, [](std::string_view v) -> std::optional<uint32_t> {
    if (auto n = parse_ini_u32(v); n && *n >= 30 && *n <= 240) return n;
    return std::nullopt;
  });
  value("audio.volume", master, [](std::string_view v) -> std::optional<float> {
    if (auto n = finite_number(v)) return std::clamp(*n, 0.0f, 1.0f);
    return std::nullopt;
  });
  return adopted;
}

// Stores the text the launcher generates for the new value, not the text the game wrote, since
// later comparisons use the generated form. A key that is no longer generated is erased, so that
// it is missing on both sides and counts as unchanged.
void record_adopted_keys(const EngineKeys& generated, std::span<const std::string> adopted, AppliedKeys& applied) {
  for (const std::string& key : adopted) {
    if (auto it = generated.find(key); it != generated.end()) applied[key] = it->second;
    else applied.erase(key);
  }
}

bool take_engine_changes(const qv::json::StringMap& game, Graphics& g, float& master) {
  // The first set of generated keys has to be made before adoption changes g and master, and the
  // set recorded further down after it. With nothing adopted, the applied keys are not written.
  EngineKeyMaps maps{graphics_ini_keys(g, master), read_applied_keys(), game};
  const std::vector<std::string> adopted = adopt_changed_keys(maps, g, master);
  if (adopted.empty()) return false;
  // Without this the launcher's new value differs from applied.json, so the
  // game's next change of the key would not count and Play would overwrite it.
  record_adopted_keys(graphics_ini_keys(g, master), adopted, maps.applied);
  write_applied_keys(maps.applied);
  return true;
}

// Moves last_ms forward only when it answers true: with 5000 stored, 5999 is too early and 6000 is
// due. A clock that was set back counts as no time passed, where a plain unsigned subtraction
// would wrap to a huge number.
bool readback_due(uint64_t& last_ms, uint64_t now_ms) {
  const uint64_t passed = now_ms > last_ms ? now_ms - last_ms : 0;
  if (passed < 1000) return false;
  last_ms = now_ms;
  return true;
}

bool adopt_engine_changes(LauncherApp& app, uint64_t now_ms) {
  uint64_t last = g_last_readback_ms.load();
  if (!readback_due(last, now_ms)) return false;
  // Stored before the read, so a failed read also waits a full second before the next try.
  g_last_readback_ms.store(last);
  const auto settings = read_engine_settings();
  if (!settings) return false;
  return take_engine_changes(settings->raw, app.config.graphics, app.config.audio.master);
}

void adopt_engine_changes(LauncherApp& app) {
  if (adopt_engine_changes(app, system_ms())) gui::GuiContext::current().request_repaint();
}

void reset_engine_readback() {
  // Measured from zero, the present system time is far more than a second on, so the next call
  // reads at once.
  g_last_readback_ms.store(0);
  forget_engine_settings();  // else the next read-back may answer from a read of up to a second ago
}

}  // namespace tarnwick
