/*
 * Turns the Graphics settings and the volume into "section.key" texts and merges them into
 * ravk.ini and controls.ini. Each key is judged by three values: what the launcher wants, what the
 * file holds, and what `applied` says was last written; that is how a change made in the game is
 * told from one made in the launcher. write_engine_ini alters `applied` only in memory, so a
 * caller loads it with read_applied_keys first and saves it with write_applied_keys afterwards.
 */
#include "tarnwick/engine/engine_settings.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/json.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/ini.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Index: the value tables; graphics_ini_keys; file reading and routing;
// write_engine_ini; applied.json.

struct Preset {
  // `resolution` is compared byte for byte with the setting, multiplication sign and blanks
  // included: "1280 x 720" with a plain x matches no row. `output` is the text for ravk.output.
  std::string_view resolution, output;
  int width, height;
};
constexpr Preset kPresets[] = {
    {"1280 \u00d7 720", "720p", 1280, 720},
    {"1920 \u00d7 1080", "1080p", 1920, 1080},
    {"2560 \u00d7 1440", "1440p", 2560, 1440},
    {"3840 \u00d7 2160", "2160p", 3840, 2160},
};

struct Choice {
  std::string_view setting, value;
};
// The value of the first row whose setting text equals `text` exactly, else `otherwise`.
template <size_t N>
std::string choose(const Choice (&rows)[N], std::string_view text, std::string_view otherwise) {
  for (const auto& r : rows)
    if (r.setting == text) return std::string(r.value);
  return std::string(otherwise);
}

// These tables leave out the default: a setting without a row gets the fallback named at its
// choose call, such as "windowed" here and "0.8" for sharpness.
constexpr Choice kWindowMode[] = {{"Borderless window", "borderless"}, {"Exclusive fullscreen", "exclusive"}};
constexpr Choice kSharpness[] = {{"High", "1"}, {"Off", "0"}, {"Low", "0.45"}};
constexpr Choice kUpscaleQuality[] = {
    {"Quality", "quality"}, {"Balanced", "balanced"}, {"Performance", "performance"},
    {"Ultra performance", "ultra_performance"}};
constexpr Choice kFrameGen[] = {{"FSR 3 Frame Generation", "fsr3"}, {"DLSS Frame Generation", "1"}};
constexpr Choice kDlssUpscaler[] = {
    {"DLSS", "dlss"}, {"XeSS", "xess"}, {"FSR 3", "fsr3"}, {"TAAU", "taau"}, {"Bilinear", "bilinear"}};
constexpr Choice kGpu[] = {{"Integrated", "integrated"}, {"Discrete", "discrete"}};
constexpr Choice kCompilePriority[] = {{"Idle", "idle"}, {"Normal", "normal"}};

// A preset side times the scale in f32, halves away from zero, made even, at least 320.
uint32_t render_side(int side, float scale) {
  const long scaled = std::lround(static_cast<float>(side) * scale);
  return uint32_t(std::max(scaled & ~1L, 320L));
}

// Null stands for a setting outside the table; callers then leave the sizing to the game unless an
// exact size is set.
const Preset* preset_of(const Graphics& g) {
  for (const auto& p : kPresets)
    if (p.resolution == g.resolution) return &p;
  return nullptr;
}

// A mode that needs a DLL is named only when that DLL was found. Without it, DLSS and DLAA turn
// off, while XeSS and FSR 3.1 fall back to fsr1.
std::string upscale_mode(const Graphics& g, const UpscalerDlls& dlls) {
  const std::string_view u = g.upscaling;
  if (u == "DLSS") return dlls.streamline ? "dlss" : "off";
  if (u == "DLAA") return dlls.streamline ? "dlaa" : "off";
  if (u == "XeSS") return dlls.xess ? "xess" : "fsr1";
  if (u == "FSR 3.1") return fsr_dll_path(dlls.fsr) ? "fsr3" : "fsr1";
  if (u == "FSR 1.0") return "fsr1";
  if (u == "NVIDIA Image Scaling") return "nis";
  return "off";
}

// The two files a key is compared with and written into.
enum class Route { Controls, Ravk, Both };
// Sections not named here, such as upscale, go into both files.
Route route_of(std::string_view section) {
  if (section == "display" || section == "audio") return Route::Controls;
  if (section == "nvn" || section == "gfx" || section == "ravk" || section == "dlss") return Route::Ravk;
  return Route::Both;
}

// Splits at the first dot only, so "a.b.c" gives "a" and "b.c". Without a dot the whole key is the
// section and the name is empty.
std::pair<std::string_view, std::string_view> split_key(std::string_view key) {
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos) return {key, {}};
  return {key.substr(0, dot), key.substr(dot + 1)};
}

qv::Error reading_error(const fs::path& p, std::string_view why) {
  return qv::Error::format("reading {}: {}", path_display(p), why);
}

// The file's text; none when it is missing (nothing stands under its name).
qv::Result<std::optional<std::string>> read_ini_text(const fs::path& p, bool may_be_missing) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and ends in a read
  // error. Taking it for missing would start the file afresh from the seed.
  if (may_be_missing && fs::symlink_status(p, ec).type() == fs::file_type::not_found)
    return std::optional<std::string>();
  auto text = qv::read_text_file(p);
  if (!text) return qv::fail(reading_error(p, text.error().message()));
  if (!qv::utf8_valid(*text)) return qv::fail(reading_error(p, "stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*text));
}

// Returns a view, not a copy, so the map has to outlive it.
std::optional<std::string_view> value_in(const IniValues& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// A size set at scale 1.33 lapses when the scale moves to 1.5 and returns if it goes back to 1.33.
// Comparing floats exactly works because set_exact_picture copies the scale unchanged.
std::optional<std::pair<uint32_t, uint32_t>> exact_picture(const Graphics& g) {
  if (g.picture_width == 0 || g.picture_height == 0 || g.render_scale != g.picture_scale) return std::nullopt;
  return std::pair{g.picture_width, g.picture_height};
}

void set_exact_picture(Graphics& g, uint32_t width, uint32_t height, std::string_view set_by) {
  // One zero side clears both, so 1920 by 0 is stored as 0 by 0 with no set_by text. Half a size
  // is never kept.
  if (width == 0 || height == 0) width = height = 0;
  g.picture_width = width;
  g.picture_height = height;
  g.picture_scale = g.render_scale;
  g.picture_set_by = width ? std::string(set_by) : std::string();
}

// An exact size bypasses the clamp and the rounding. Otherwise 1920 by 1080 at 1.5 gives 2880 by
// 1620, and a scale of 3 counts as 2.
std::optional<std::pair<uint32_t, uint32_t>> launcher_picture_size(const Graphics& g) {
  if (auto exact = exact_picture(g)) return exact;
  const Preset* preset = preset_of(g);
  if (!preset) return std::nullopt;
  const float s = std::clamp(g.render_scale, 0.5f, 2.0f);
  return std::pair{render_side(preset->width, s), render_side(preset->height, s)};
}

EngineKeys graphics_ini_keys(const Graphics& g, float master_volume) {
  return graphics_ini_keys(g, master_volume, find_upscaler_dlls());
}

// Leaving a key out has a meaning: write_engine_ini removes a key that was applied earlier and is
// no longer produced. Conditional keys therefore disappear from the files once their condition
// ends, whereas an empty value, as gfx.gpu can have, keeps its line.
EngineKeys graphics_ini_keys(const Graphics& g, float master_volume, const UpscalerDlls& dlls) {
  EngineKeys k;
  const float s = std::clamp(g.render_scale, 0.5f, 2.0f);
  const Preset* preset = preset_of(g);

  k["ravk.output"] = preset ? std::string(preset->output) : "console";
  if (preset) {
    k["display.width"] = fmt::format("{}", preset->width);
    k["display.height"] = fmt::format("{}", preset->height);
  }
  // An exact size stays exact: a scale would round it (2560 at 1920 is 1.33, giving 2554).
  if (const auto size = launcher_picture_size(g)) {
    k["display.render_width"] = fmt::format("{}", size->first);
    k["display.render_height"] = fmt::format("{}", size->second);
  } else if (std::fabs(s - 1.0f) > 0.001f) {
    // No preset and no exact size: zeros replace any render size written before, and the scale
    // goes out in percent, 1.5 as 150. At a scale within 0.001 of 1 none of the three keys is
    // produced.
    k["display.render_width"] = "0";
    k["display.render_height"] = "0";
    k["display.render_scale"] = fmt::format("{}", std::lround(s * 100.0f));
  }
  k["display.window_mode"] = choose(kWindowMode, g.display_mode, "windowed");
  k["display.vsync"] = g.vsync ? "1" : "0";
  k["display.aspect"] = g.aspect;
  k["display.fps_limit"] = fmt::format("{}", g.frame_limit);
  k["display.astc_quality"] = qv::ascii_lowercase(g.astc_quality);
  // Values are compared as text later, so the format has to stay fixed: 0.8 is always "0.80".
  k["audio.volume"] = fmt::format("{:.2f}", std::clamp(master_volume, 0.0f, 1.0f));

  k["upscale.mode"] = upscale_mode(g, dlls);
  k["upscale.sharpness"] = choose(kSharpness, g.sharpening, "0.8");
  k["upscale.quality"] = choose(kUpscaleQuality, g.upscale_quality, "native");
  k["upscale.scene_scale"] = fmt::format("{}", std::clamp<uint32_t>(g.scene_scale, 25, 100));
  // The DLL paths depend only on what was found, not on the chosen upscaling mode.
  if (auto fsr = fsr_dll_path(dlls.fsr)) k["upscale.fsr_dll"] = slash_path_text(*fsr);
  if (dlls.streamline) k["upscale.dlss_dll"] = slash_path_text(*dlls.streamline);
  if (dlls.xess) k["upscale.xess_dll"] = slash_path_text(*dlls.xess);

  k["dlss.frame_gen"] = choose(kFrameGen, g.frame_gen, "0");
  k["dlss.upscaler"] = choose(kDlssUpscaler, g.dlss_upscaler, "auto");
  k["gfx.gpu"] = choose(kGpu, g.gpu, "");
  // Zero produces no thread keys at all, which also withdraws those written earlier. Larger counts
  // are capped, so 12 becomes 8.
  if (g.compile_threads != 0) {
    const std::string threads = fmt::format("{}", std::min<uint32_t>(g.compile_threads, 8));
    for (const char* key : {"nvn.gpl_threads", "nvn.prewarm_threads", "nvn.shader_preload_threads"}) k[key] = threads;
  }
  k["nvn.compile_priority"] = choose(kCompilePriority, g.compile_priority, "below");
  k["nvn.compile_eco"] = g.compile_eco ? "1" : "0";
  return k;
}

qv::Result<bool> write_engine_ini(const fs::path& play, const Graphics& g, float master_volume,
                                  AppliedKeys& applied) {
  return write_engine_ini(play, g, master_volume, find_upscaler_dlls(), applied);
}

qv::Result<bool> write_engine_ini(const fs::path& play, const Graphics& g, float master_volume,
                                  const UpscalerDlls& dlls, AppliedKeys& applied) {
  const fs::path ravk_path = play / "ravk.ini";
  const fs::path controls_path = play / "controls.ini";
  // Taking the value unchecked is sound, since read_ini_text gives none only when the file may be
  // missing; a missing ravk.ini ends here as an error.
  std::string ravk = QV_TRY(read_ini_text(ravk_path, false)).value();
  // Only a missing controls.ini starts from the seed: one that cannot be read
  // holds the user's pad settings, which a rewrite would lose.
  std::string controls = QV_TRY(read_ini_text(controls_path, true)).value_or(std::string(kControlsIniSeed));
  // Both maps are snapshots of the files as read. The merges below change only the texts, so every
  // comparison is with what stood on disk at the start.
  const IniValues ravk_values = parse_ini(ravk);
  const IniValues controls_values = parse_ini(controls);

  const EngineKeys keys = graphics_ini_keys(g, master_volume, dlls);
  const std::string mods = slash_path_text(play / "mods");
  // A line break in a value would add lines of its own to the files.
  auto has_break = [](std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; };
  // All values are checked before the first merge, so a refusal leaves both files and `applied`
  // untouched.
  if (has_break(mods)) return qv::fail("the setting fs.mods holds a line break");
  for (const auto& [key, value] : keys)
    if (has_break(value)) return qv::fail("the setting {} holds a line break", key);

  bool changed = false;
  // The mods folder is not tracked in `applied`: it has to match this play folder, so any other
  // value is overwritten, whoever set it.
  if (value_in(ravk_values, "fs.mods") != std::string_view(mods)) {
    ravk = merge_ini_key(ravk, "fs", "mods", mods);
    changed = true;
  }

  struct Target {
    std::string* text;
    const IniValues* values;
  };
  auto targets_of = [&](Route r) {
    std::vector<Target> t;
    if (r != Route::Controls) t.push_back({&ravk, &ravk_values});
    if (r != Route::Ravk) t.push_back({&controls, &controls_values});
    return t;
  };
  // A key bound for both files is judged by ravk.ini alone, then merged into both.
  auto reference_of = [&](Route r) -> const IniValues& { return r == Route::Controls ? controls_values : ravk_values; };

  for (const auto& [key, value] : keys) {
    const auto [section, name] = split_key(key);
    const Route route = route_of(section);
    const auto current = value_in(reference_of(route), key);
    // A value that already matches is recorded as if written here. If the game changes it later,
    // the test below can recognise that.
    if (current == std::string_view(value)) {
      applied[key] = value;
      continue;
    }
    auto a = applied.find(key);
    // Wanted 1, file 0, applied 1: the launcher's wish is unchanged, so the game set the 0 and it
    // stays. With applied 0 the wish itself is new and 1 is written. A key missing from the file
    // is written in either case.
    if (current && a != applied.end() && a->second == value) continue;  // the game's choice stays
    for (auto& t : targets_of(route)) *t.text = merge_ini_key(*t.text, section, name, value);
    applied[key] = value;
    changed = true;
  }

  // A key the launcher no longer produces goes with its line, but only while
  // the line still holds what the launcher wrote; a value the game or the user
  // set stays, and so does its entry.
  for (auto a = applied.begin(); a != applied.end();) {
    // Records under the launcher section are never produced as keys, so without this test each
    // write would erase them.
    if (keys.contains(a->first) || split_key(a->first).first == kLauncherRecords) {
      ++a;
      continue;
    }
    const auto [section, name] = split_key(a->first);
    const Route route = route_of(section);
    const auto current = value_in(reference_of(route), a->first);
    if (current && *current != a->second) {
      ++a;
      continue;
    }
    // Each file is checked on its own, because a key in both may have been changed in just one;
    // only a line that still holds the applied value goes.
    for (auto& t : targets_of(route))
      if (value_in(*t.values, a->first) == std::string_view(a->second)) {
        *t.text = remove_ini_key(*t.text, section, name, a->second);
        changed = true;
      }
    // erase returns the next entry, which is why the loop header has no increment.
    a = applied.erase(a);
  }

  // False speaks of the files only; `applied` may still have gained or lost entries and be worth
  // saving.
  if (!changed) return false;
  // One change rewrites both files, and this is also when a missing controls.ini comes into being
  // from the seed. Each file is replaced whole, ravk.ini first, so an error at controls.ini leaves
  // the new ravk.ini in place.
  for (const auto& [path, text] : {std::pair{&ravk_path, &ravk}, std::pair{&controls_path, &controls}})
    if (auto w = qv::write_file_atomic(*path, std::string_view(*text)); !w)
      return qv::fail("writing {}: {}", path_display(*path), w.error().message());
  return true;
}

// An empty map and a writer that fails both give "{}", so the result is always a JSON object.
std::string applied_keys_text(const AppliedKeys& applied) {
  if (applied.empty()) return "{}";
  qv::json::Writer w(qv::json::Layout::indented);
  qv::json::write_string_map_pretty(w, applied);
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string("{}");
}

// An empty result means nothing is known to be applied. The next write_engine_ini then overwrites
// every value that differs, including those changed in the game, and removes no old keys.
AppliedKeys read_applied_keys() {
  auto data = data_dir();
  if (!data) return {};
  auto text = qv::read_text_file(*data / "applied.json");
  if (!text || !qv::utf8_valid(*text)) return {};
  auto doc = qv::json::parse(*text);
  if (!doc) return {};
  auto map = qv::json::read_string_map(*doc);
  return map ? std::move(*map) : AppliedKeys{};
}

void write_applied_keys(const AppliedKeys& applied) {
  auto data = data_dir();
  if (!data) return;
  (void)qv::write_file_atomic(*data / "applied.json", std::string_view(applied_keys_text(applied)));
}

}  // namespace tarnwick
