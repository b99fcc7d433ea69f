#pragma once
// The launcher's settings record, `Config`: its sections with their defaults,
// the options the pages offer, and the JSON hooks (one field table per
// section) that config.json and the report dump go through. Reading and
// writing the file itself is settings_file.h.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "qv-core/json_records.h"

namespace tarnwick {

namespace json = qv::json;
using json::StringMap;

// ---------------------------------------------------------------- graphics

// A text chosen from a list holds the option's display text itself; nothing
// checks it against the list, every user decides what an unlisted text means.
struct Graphics {
  std::string resolution = "Native display";
  std::string display_mode = "Borderless window";
  bool vsync = true;
  uint32_t frame_limit = 60;
  std::string aspect = "16:9";
  float render_scale = 1.0f;
  std::string upscaling = "Off";
  std::string sharpening = "Default";
  std::string quality = "Original";
  bool shader_precompile = true;
  std::string upscale_quality = "Native";
  uint32_t scene_scale = 100;
  std::string frame_gen = "Off";
  bool re_shade = true;
  std::string dlss_upscaler = "Automatic";
  std::string astc_quality = "High";
  std::string gpu = "Automatic";
  uint32_t compile_threads = 2;
  std::string compile_priority = "Idle";
  bool compile_eco = true;
  // An exact picture size set in the game's own settings or in Tarnwick's
  // in-game menu; 0 while the size follows the render scale. It holds while
  // render_scale keeps the value it had then (picture_scale), so moving the
  // scale (or a preset or profile that sets it) hands the size back to it.
  uint32_t picture_width = 0;
  uint32_t picture_height = 0;
  float picture_scale = 0.0f;
  std::string picture_set_by;  // the control that set it, as the Graphics page names it

  bool operator==(const Graphics&) const = default;
};

// The values the graphics page offers, in its order.
namespace graphics_options {
inline constexpr std::array<std::string_view, 5> kResolution = {
    "Native display", "1280 \u00d7 720", "1920 \u00d7 1080", "2560 \u00d7 1440", "3840 \u00d7 2160"};
inline constexpr std::array<std::string_view, 3> kDisplayMode = {"Windowed", "Borderless window",
                                                                 "Exclusive fullscreen"};
inline constexpr uint32_t kFrameLimitMin = 30, kFrameLimitMax = 240;  // shown with " fps"
inline constexpr std::array<std::string_view, 4> kAspect = {"16:9", "16:10", "21:9", "32:9"};
inline constexpr float kRenderScaleMin = 0.5f, kRenderScaleMax = 2.0f;  // two decimals, shown with "×"
inline constexpr std::array<std::string_view, 7> kUpscaling = {
    "Off", "FSR 1.0", "FSR 3.1", "NVIDIA Image Scaling", "DLSS", "DLAA", "XeSS"};
// The standard interface mode offers only these upscalers.
inline constexpr std::array<std::string_view, 2> kUpscalingStandard = {"Off", "FSR 1.0"};
inline constexpr std::array<std::string_view, 4> kSharpening = {"Off", "Low", "Default", "High"};
inline constexpr std::array<std::string_view, 2> kQuality = {"Original", "Enhanced"};
inline constexpr std::array<std::string_view, 5> kUpscaleQuality = {"Native", "Quality", "Balanced", "Performance",
                                                                    "Ultra performance"};
inline constexpr uint32_t kSceneScaleMin = 25, kSceneScaleMax = 100;  // shown with " %"
inline constexpr std::array<std::string_view, 3> kFrameGen = {"Off", "DLSS Frame Generation",
                                                              "FSR 3 Frame Generation"};
inline constexpr std::array<std::string_view, 6> kDlssUpscaler = {"Automatic", "TAAU", "DLSS",
                                                                  "FSR 3",     "XeSS", "Bilinear"};
inline constexpr std::array<std::string_view, 3> kAstcQuality = {"High", "Fast", "Uncompressed"};
inline constexpr std::array<std::string_view, 3> kGpu = {"Automatic", "Discrete", "Integrated"};
inline constexpr std::array<uint32_t, 7> kCompileThreads = {0, 1, 2, 3, 4, 6, 8};
inline constexpr std::array<std::string_view, 3> kCompilePriority = {"Below normal", "Normal", "Idle"};
}  // namespace graphics_options

// How the page shows a `compile_threads` value: "Automatic" for 0 and for
// any number it does not offer, else the digits.
std::string compile_threads_label(uint32_t threads);

Graphics default_graphics_settings();
qv::Result<Graphics> read_graphics_settings(const json::Value& v);
void write_graphics_settings(const Graphics& g, json::Writer& w);

// ---------------------------------------------------------------- the other sections

// What paths.translator_source holds until it is set: an address named as the
// placeholder it is, which the engine build says so about when it cannot clone it.
inline constexpr std::string_view kTranslatorSourcePlaceholder = "https://git.tarnwick.dev/mirrors/marrowfen.git";

struct Paths {
  std::string game_root;  // the chosen dump: .nx, .nup, .nsp, plaintext .xci, or a folder
  std::string exefs;
  std::string romfs;
  std::string dlc;
  std::string nacp;
  std::string decoded;  // the decoded main module, set by the decode task
  std::string translator_source{kTranslatorSourcePlaceholder};  // https Git address of the shader translator's sources
  bool operator==(const Paths&) const = default;
};

struct System {
  std::string language = "en-US";
  std::string user_name = "Player";
  bool operator==(const System&) const = default;
};

struct Runtime {
  uint64_t max_steps = 50000000;
  uint64_t heap_mib = 4096;
  bool operator==(const Runtime&) const = default;
};

struct Audio {
  std::string device = "System default";
  float master = 1.0f;
  float music = 0.85f;
  float effects = 1.0f;
  float voice = 1.0f;
  uint32_t buffer_ms = 40;
  bool operator==(const Audio&) const = default;
};

// One row of the bindings table. It has no default: all three keys are required.
struct Binding {
  std::string action;
  std::string key;
  std::string pad;
  bool operator==(const Binding&) const = default;
};

std::vector<Binding> default_bindings();

struct Input {
  std::string profile = "Default";
  float deadzone = 0.15f;
  float vibration = 0.8f;
  std::vector<Binding> bindings = default_bindings();
  bool operator==(const Input&) const = default;
};

enum class Theme : uint8_t { Velkin, Arcade, Bw, Ember, Verdant, Frost };
inline constexpr int kThemeCount = 6;

struct Updates {
  bool check = true;
  std::string skipped;
  bool operator==(const Updates&) const = default;
};

struct Discord {
  bool enabled = false;
  std::string client_id;  // the public Application ID; no token is kept
  bool operator==(const Discord&) const = default;
};

struct GraphicsPreset {
  bool low_memory = false;
  bool dismissed = false;
  std::optional<Graphics> previous;  // the section before Low Memory was first applied
  std::optional<Graphics> applied;   // the section as Low Memory applied it
  bool operator==(const GraphicsPreset&) const = default;
};

struct Hud {
  bool fps = false;
  bool graph = true;
  bool operator==(const Hud&) const = default;
};

std::vector<std::string> default_collapsed_groups();

struct NavState {
  bool rail = false;
  std::vector<std::string> collapsed = default_collapsed_groups();
  bool operator==(const NavState&) const = default;
};

struct ModProfile {
  std::string name;
  std::vector<std::string> enabled;
  bool operator==(const ModProfile&) const = default;
};

struct Onboarding {
  bool completed = false;
  bool dismissed = false;
  uint8_t step = 0;
  bool introduced = false;
  bool operator==(const Onboarding&) const = default;
};

enum class InterfaceMode : uint8_t { Standard, Advanced };

// The host part of each carried tool's download address ("https://" and the
// server, with a port when it needs one), keyed by the tool's id; the path
// part is the table's. A host that is not https is refused by the fetch.
struct ToolHosts {
  std::string clang = "https://github.com";
  std::string cmake = "https://github.com";
  std::string ninja = "https://github.com";
  std::string python = "https://www.python.org";
  bool operator==(const ToolHosts&) const = default;
};

using SlotNames = std::map<std::string, StringMap, std::less<>>;

struct Config {
  Paths paths;
  System system;
  Runtime runtime;
  Graphics graphics;
  Audio audio;
  Input input;
  Theme theme = Theme::Velkin;
  Updates updates;
  Discord discord;
  GraphicsPreset graphics_preset;
  Hud hud;
  NavState nav;
  std::vector<ModProfile> profiles;
  std::string profile;
  SlotNames slot_names;          // save profile name -> its slot labels
  StringMap profile_portraits;   // save profile name -> portrait
  Onboarding onboarding;
  InterfaceMode interface_mode = InterfaceMode::Standard;
  std::vector<std::string> reuse_dismissed;
  ToolHosts tool_hosts;
  bool operator==(const Config&) const = default;
};

Config default_config();
System default_system();

// Theme keys: "velkin", "arcade", "bw", "ember", "verdant", "frost";
// reading also takes "brasswind" for Bw.
std::string_view theme_key(Theme t);
std::optional<Theme> theme_from_str(std::string_view key);
std::string_view theme_name(Theme t);  // Velkin ... Frost
std::string_view interface_mode_key(InterfaceMode m);
std::string_view interface_mode_name(InterfaceMode m);

// ---------------------------------------------------------------- whole-record helpers

// The `slot_names` map: an object of string maps; a repeated name keeps its last map.
qv::Result<SlotNames> read_slot_names(const json::Value& v);

// The start-up decision of the first-run guide: once per record, a setup that
// already names game data never sees the guide.
void introduce_onboarding(Config& c);

// Every field by name, four spaces a level, for the report bundle.
std::string config_dump(const Config& c);

// ---------------------------------------------------------------- JSON hooks (found by argument lookup)

#define TARNWICK_JSON_HOOKS(T)                          \
  qv::Result<void> read(const json::Value& v, T& out); \
  void write(json::Writer& w, const T& value);          \
  void dump(json::Dumper& d, const T& value);

TARNWICK_JSON_HOOKS(Graphics)
TARNWICK_JSON_HOOKS(Paths)
TARNWICK_JSON_HOOKS(System)
TARNWICK_JSON_HOOKS(Runtime)
TARNWICK_JSON_HOOKS(Audio)
TARNWICK_JSON_HOOKS(Binding)
TARNWICK_JSON_HOOKS(Input)
TARNWICK_JSON_HOOKS(Theme)
TARNWICK_JSON_HOOKS(Updates)
TARNWICK_JSON_HOOKS(Discord)
TARNWICK_JSON_HOOKS(GraphicsPreset)
TARNWICK_JSON_HOOKS(Hud)
TARNWICK_JSON_HOOKS(NavState)
TARNWICK_JSON_HOOKS(ModProfile)
TARNWICK_JSON_HOOKS(Onboarding)
TARNWICK_JSON_HOOKS(InterfaceMode)
TARNWICK_JSON_HOOKS(ToolHosts)
TARNWICK_JSON_HOOKS(Config)
#undef TARNWICK_JSON_HOOKS

}  // namespace tarnwick
