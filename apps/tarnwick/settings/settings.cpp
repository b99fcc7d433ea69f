/*
 * Defines the launcher's defaults and how its configuration is read from JSON, written back and
 * dumped as text. Each record has a field table, a record description and a set of hooks generated
 * by one macro, while the two enumerations have hand-written hooks with their own key tables.
 * Config ties them together: its table names the other records as members, so handling a Config
 * descends through their hooks. The helpers at the end work on a whole configuration or on the
 * slot names.
 */
#include "tarnwick/settings/settings.h"

#include "qv-core/utf8.h"

namespace tarnwick {

using json::field;

std::vector<Binding> default_bindings() {
  return {
      {"Confirm", "Enter", "A / Cross"},
      {"Cancel", "Escape", "B / Circle"},
      {"Menu", "Tab", "X / Square"},
      {"Unit details", "Q", "Y / Triangle"},
      {"Previous unit", "PageUp", "L / L1"},
      {"Next unit", "PageDown", "R / R1"},
      {"Danger zone", "Z", "ZL / L2"},
      {"Fast forward", "Space", "ZR / R2"},
      {"End turn", "E", "Plus / Options"},
      {"Map", "M", "Minus / View"},
      {"Cursor up", "W", "D-pad up / Left stick"},
      {"Cursor down", "S", "D-pad down / Left stick"},
      {"Cursor left", "A", "D-pad left / Left stick"},
      {"Cursor right", "D", "D-pad right / Left stick"},
      {"Camera", "Mouse drag", "Right stick"},
  };
}

std::vector<std::string> default_collapsed_groups() { return {"system", "settings"}; }
// The default values live in the struct's own member initialisers. The read hooks start from the
// same T{}, so changing an initialiser also changes what a missing key reads as.
System default_system() { return System{}; }
Config default_config() { return Config{}; }

// ---------------------------------------------------------------- enumerations

namespace {

// Reading order of the accepted keys; it is also the order the error lists them in.
constexpr json::Variant kThemeVariants[] = {
    {"velkin", 0}, {"arcade", 1}, {"brasswind", 2}, {"bw", 2}, {"ember", 3}, {"verdant", 4}, {"frost", 5},
};
// Indexed by the theme's number, with one key for each. Index 2 holds "bw", so a file that says
// "brasswind" is accepted and written back as "bw".
constexpr std::string_view kThemeKeys[kThemeCount] = {"velkin", "arcade", "bw", "ember", "verdant", "frost"};
// These are for the dump and not for reading: keys are matched with exact case, so "Frost" is not
// accepted where "frost" is.
constexpr std::string_view kThemeNames[kThemeCount] = {"Velkin", "Arcade", "Bw", "Ember", "Verdant", "Frost"};

// The numbers are cast straight to InterfaceMode, so they must stay in step with the enum's
// values.
constexpr json::Variant kModeVariants[] = {{"standard", 0}, {"advanced", 1}};

}  // namespace

// The index is not checked, so a new theme needs an entry in both tables and in the list of
// accepted keys.
std::string_view theme_key(Theme t) { return kThemeKeys[static_cast<int>(t)]; }
std::string_view theme_name(Theme t) { return kThemeNames[static_cast<int>(t)]; }

// Accepts the same keys as the JSON reader, the second spelling of theme 2 included, but answers
// an unknown key with nullopt instead of an error.
std::optional<Theme> theme_from_str(std::string_view key) {
  for (const auto& v : kThemeVariants)
    if (v.key == key) return static_cast<Theme>(v.value);
  return std::nullopt;
}

// Any value other than Advanced gives the standard key.
std::string_view interface_mode_key(InterfaceMode m) { return m == InterfaceMode::Advanced ? "advanced" : "standard"; }
std::string_view interface_mode_name(InterfaceMode m) { return m == InterfaceMode::Advanced ? "Advanced" : "Standard"; }

qv::Result<void> read(const json::Value& v, Theme& out) {
  // An unknown key returns its error before the assignment, so the caller's theme is kept. The
  // record hooks differ: they reset their target first.
  out = static_cast<Theme>(QV_TRY(json::read_variant(v, kThemeVariants)));
  return {};
}
// Writes the one key kept for each theme, which is also among the accepted ones, so a written
// theme reads back as itself.
void write(json::Writer& w, const Theme& t) { w.string(theme_key(t)); }
void dump(json::Dumper& d, const Theme& t) { d.raw(theme_name(t)); }

qv::Result<void> read(const json::Value& v, InterfaceMode& out) {
  out = static_cast<InterfaceMode>(QV_TRY(json::read_variant(v, kModeVariants)));
  return {};
}
void write(json::Writer& w, const InterfaceMode& m) { w.string(interface_mode_key(m)); }
void dump(json::Dumper& d, const InterfaceMode& m) { d.raw(interface_mode_name(m)); }

// ---------------------------------------------------------------- records

namespace {

// In this and the tables below, the quoted key is what the file stores and the member pointer says
// where it goes. A member left out of its table is neither read, written nor dumped.
constexpr json::Field<Paths> kPathsFields[] = {
    field<&Paths::game_root>("game_root"), field<&Paths::exefs>("exefs"), field<&Paths::romfs>("romfs"),
    field<&Paths::dlc>("dlc"),             field<&Paths::nacp>("nacp"),   field<&Paths::decoded>("decoded"),
    field<&Paths::translator_source>("translator_source"),
};
constexpr json::Field<System> kSystemFields[] = {
    field<&System::language>("language"),
    field<&System::user_name>("user_name"),
};
constexpr json::Field<Runtime> kRuntimeFields[] = {
    field<&Runtime::max_steps>("max_steps"),
    field<&Runtime::heap_mib>("heap_mib"),
};
constexpr json::Field<Audio> kAudioFields[] = {
    field<&Audio::device>("device"),   field<&Audio::master>("master"), field<&Audio::music>("music"),
    field<&Audio::effects>("effects"), field<&Audio::voice>("voice"),   field<&Audio::buffer_ms>("buffer_ms"),
};
constexpr json::Field<Binding> kBindingFields[] = {
    field<&Binding::action>("action"),
    field<&Binding::key>("key"),
    field<&Binding::pad>("pad"),
};
constexpr json::Field<Input> kInputFields[] = {
    field<&Input::profile>("profile"),
    field<&Input::deadzone>("deadzone"),
    field<&Input::vibration>("vibration"),
    field<&Input::bindings>("bindings"),
};
constexpr json::Field<Updates> kUpdatesFields[] = {
    field<&Updates::check>("check"),
    field<&Updates::skipped>("skipped"),
};
constexpr json::Field<Discord> kDiscordFields[] = {
    field<&Discord::enabled>("enabled"),
    field<&Discord::client_id>("client_id"),
};
constexpr json::Field<GraphicsPreset> kGraphicsPresetFields[] = {
    field<&GraphicsPreset::low_memory>("low_memory"),
    field<&GraphicsPreset::dismissed>("dismissed"),
    field<&GraphicsPreset::previous>("previous"),
    field<&GraphicsPreset::applied>("applied"),
};
constexpr json::Field<Hud> kHudFields[] = {
    field<&Hud::fps>("fps"),
    field<&Hud::graph>("graph"),
};
constexpr json::Field<NavState> kNavFields[] = {
    field<&NavState::rail>("rail"),
    field<&NavState::collapsed>("collapsed"),
};
constexpr json::Field<ModProfile> kModProfileFields[] = {
    field<&ModProfile::name>("name"),
    field<&ModProfile::enabled>("enabled"),
};
constexpr json::Field<Onboarding> kOnboardingFields[] = {
    field<&Onboarding::completed>("completed"),
    field<&Onboarding::dismissed>("dismissed"),
    field<&Onboarding::step>("step"),
    field<&Onboarding::introduced>("introduced"),
};
constexpr json::Field<ToolHosts> kToolHostsFields[] = {
    field<&ToolHosts::clang>("clang"),
    field<&ToolHosts::cmake>("cmake"),
    field<&ToolHosts::ninja>("ninja"),
    field<&ToolHosts::python>("python"),
};
// Each member's type needs its own read, write and dump hooks. Theme and InterfaceMode have theirs
// above, the records get theirs from the macro below, and Graphics has its own in graphics.cpp.
constexpr json::Field<Config> kConfigFields[] = {
    field<&Config::paths>("paths"),
    field<&Config::system>("system"),
    field<&Config::runtime>("runtime"),
    field<&Config::graphics>("graphics"),
    field<&Config::audio>("audio"),
    field<&Config::input>("input"),
    field<&Config::theme>("theme"),
    field<&Config::updates>("updates"),
    field<&Config::discord>("discord"),
    field<&Config::graphics_preset>("graphics_preset"),
    field<&Config::hud>("hud"),
    field<&Config::nav>("nav"),
    field<&Config::profiles>("profiles"),
    field<&Config::profile>("profile"),
    field<&Config::slot_names>("slot_names"),
    field<&Config::profile_portraits>("profile_portraits"),
    field<&Config::onboarding>("onboarding"),
    field<&Config::interface_mode>("interface_mode"),
    field<&Config::reuse_dismissed>("reuse_dismissed"),
    field<&Config::tool_hosts>("tool_hosts"),
};

constexpr json::Record<Paths> kPaths{"Paths", kPathsFields};
constexpr json::Record<System> kSystem{"System", kSystemFields};
constexpr json::Record<Runtime> kRuntime{"Runtime", kRuntimeFields};
constexpr json::Record<Audio> kAudio{"Audio", kAudioFields};
// Binding is the one record here that asks for all its keys. An action without its key or pad is
// not filled in from defaults, unlike a missing value in the other records.
constexpr json::Record<Binding> kBinding{"Binding", kBindingFields, /*all_required=*/true};
constexpr json::Record<Input> kInput{"Input", kInputFields};
constexpr json::Record<Updates> kUpdates{"Updates", kUpdatesFields};
constexpr json::Record<Discord> kDiscord{"Discord", kDiscordFields};
constexpr json::Record<GraphicsPreset> kGraphicsPreset{"GraphicsPreset", kGraphicsPresetFields};
constexpr json::Record<Hud> kHud{"Hud", kHudFields};
constexpr json::Record<NavState> kNav{"NavState", kNavFields};
constexpr json::Record<ModProfile> kModProfile{"ModProfile", kModProfileFields};
constexpr json::Record<Onboarding> kOnboarding{"Onboarding", kOnboardingFields};
constexpr json::Record<ToolHosts> kToolHosts{"ToolHosts", kToolHostsFields};
constexpr json::Record<Config> kConfig{"Config", kConfigFields};

}  // namespace

// Every record reads over a fresh default of its own type, so a missing key
// takes that default and not the zero of its field type.
#define TARNWICK_RECORD_HOOKS(T, table)                                     \
  qv::Result<void> read(const json::Value& v, T& out) {                    \
    out = T{};                                                              \
    return json::read_record(v, table, out);                               \
  }                                                                         \
  void write(json::Writer& w, const T& value) { json::write_record(w, table, value); } \
  void dump(json::Dumper& d, const T& value) { json::dump_record(d, table, value); }

// Each line defines the three hooks for one type, outside the unnamed namespace so that other
// sources can link to them. A new record needs its field table, its description and a line here,
// plus an entry in the Config table if it is stored there. As the hook resets its target before
// parsing, a failed read does not keep the earlier values. A nested object such as audio with only
// "music" given takes its other values from Audio{}.
TARNWICK_RECORD_HOOKS(Paths, kPaths)
TARNWICK_RECORD_HOOKS(System, kSystem)
TARNWICK_RECORD_HOOKS(Runtime, kRuntime)
TARNWICK_RECORD_HOOKS(Audio, kAudio)
TARNWICK_RECORD_HOOKS(Binding, kBinding)
TARNWICK_RECORD_HOOKS(Input, kInput)
TARNWICK_RECORD_HOOKS(Updates, kUpdates)
TARNWICK_RECORD_HOOKS(Discord, kDiscord)
TARNWICK_RECORD_HOOKS(GraphicsPreset, kGraphicsPreset)
TARNWICK_RECORD_HOOKS(Hud, kHud)
TARNWICK_RECORD_HOOKS(NavState, kNav)
TARNWICK_RECORD_HOOKS(ModProfile, kModProfile)
TARNWICK_RECORD_HOOKS(Onboarding, kOnboarding)
TARNWICK_RECORD_HOOKS(ToolHosts, kToolHosts)
TARNWICK_RECORD_HOOKS(Config, kConfig)
#undef TARNWICK_RECORD_HOOKS

// ---------------------------------------------------------------- whole-record helpers

qv::Result<SlotNames> read_slot_names(const json::Value& v) {
  SlotNames names;
  // Reads into a fresh local, so on an error the caller gets only the error and no partly read
  // names.
  QV_TRY(read(v, names));
  return names;
}

// Decides once whether a configuration belongs to someone already set up, who then need not go
// through onboarding. It changes only the object in memory, so the caller has to save it, or the
// decision is made again at the next load.
void introduce_onboarding(Config& c) {
  // Once the flag is set, later calls change nothing, even if paths are filled in or `completed`
  // is cleared afterwards.
  if (c.onboarding.introduced) return;
  c.onboarding.introduced = true;
  // One of the two paths is enough, and a path of only whitespace counts as unset: a blank game
  // root with a filled exefs marks onboarding completed. With both blank, `completed` keeps the
  // value it had.
  if (!qv::trim_whitespace(c.paths.game_root).empty() || !qv::trim_whitespace(c.paths.exefs).empty())
    c.onboarding.completed = true;
}

std::string config_dump(const Config& c) {
  json::Dumper d;
  dump(d, c);
  // The text is moved out of the dumper, which must not be used after this.
  return std::move(d).take();
}

}  // namespace tarnwick
