/*
 * Reads the [pad] section of the engine's ini text into PadSettings and a haptic mode, writes
 * single keys of it, and turns a pad's state into the console's button mask. The readers go
 * through pad_ini_value, so they agree on sections, case and comments. A missing or unusable value
 * falls back to a default or a related key instead of failing.
 */
#include "tarnwick/engine/pad_settings.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "qv-core/bytes.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "tarnwick/engine/settings_readback.h"
#include "tarnwick/data/snapshots.h"

namespace tarnwick {

namespace fs = std::filesystem;
namespace pb = qv::platform::pad_button;

namespace {

// None means absent, not a number or out of range alike, so callers keep the value they had.
std::optional<float> number_in(std::string_view text, std::string_view key, float low, float high) {
  auto value = pad_ini_value(text, key);
  if (!value) return std::nullopt;
  auto v = parse_ini_float(*value);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!v || !(*v >= low && *v <= high)) return std::nullopt;
  return v;
}

bool one_of(std::string_view lowered, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), lowered) != words.end();
}

// XInput's button word and the console bit each one gives.
constexpr std::pair<uint16_t, PadButtons> kButtonBits[] = {
    {pb::kB, pad_bits::kA},
    {pb::kA, pad_bits::kB},
    {pb::kY, pad_bits::kX},
    {pb::kX, pad_bits::kY},
    {pb::kLeftThumb, pad_bits::kLeftStick},
    {pb::kRightThumb, pad_bits::kRightStick},
    {pb::kLeftShoulder, pad_bits::kL},
    {pb::kRightShoulder, pad_bits::kR},
    {pb::kStart, pad_bits::kPlus},
    {pb::kBack, pad_bits::kMinus},
    {pb::kDpadLeft, pad_bits::kLeft},
    {pb::kDpadUp, pad_bits::kUp},
    {pb::kDpadRight, pad_bits::kRight},
    {pb::kDpadDown, pad_bits::kDown},
};
// The limit itself is not a press: 128 is released, 129 is pressed.
constexpr uint8_t kTriggerPressedAbove = 128;

}  // namespace

// The first matching key in any [pad] section wins. The result is a view into text, which must
// outlive it; a key with nothing after "=" gives an empty value, not none.
std::optional<std::string_view> pad_ini_value(std::string_view text, std::string_view key) {
  bool in_pad = false;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    line = qv::trim_whitespace(line);  // a CR before the LF goes with the blanks
    if (line.starts_with('[')) {
      std::string_view name = line;
      while (name.starts_with('[')) name.remove_prefix(1);
      while (name.ends_with(']')) name.remove_suffix(1);
      in_pad = qv::equal_ignoring_ascii_case(name, "pad");
      continue;
    }
    if (!in_pad) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!qv::equal_ignoring_ascii_case(qv::trim_whitespace(line.substr(0, eq)), key)) continue;
    std::string_view value = line.substr(eq + 1);
    // Cuts a trailing comment: "0.2 ; note" gives "0.2".
    value = value.substr(0, value.find_first_of(";#"));
    return qv::trim_whitespace(value);
  }
  return std::nullopt;
}

PadSettings read_pad_settings(std::string_view text, float fallback_deadzone) {
  PadSettings s;
  s.deadzone = std::clamp(fallback_deadzone, 0.0f, 0.5f);
  if (auto v = number_in(text, "deadzone", 0.0f, 0.5f)) s.deadzone = *v;
  // Comes after the left value is final and before the right key is read, so a missing or
  // out-of-range right_deadzone follows the left stick: deadzone=0.2 alone gives 0.2 for both.
  s.right_deadzone = s.deadzone;
  if (auto v = number_in(text, "right_deadzone", 0.0f, 0.5f)) s.right_deadzone = *v;
  if (auto v = number_in(text, "stick_max", 0.5f, 1.0f)) s.stick_max = *v;
  if (auto v = number_in(text, "trigger_threshold", 0.05f, 1.0f)) s.trigger_threshold = *v;

  // A non-empty haptic decides alone, and any word but these four turns rumble on. The rumble key
  // is read only otherwise, and a word it does not know leaves the default.
  if (auto haptic = pad_ini_value(text, "haptic"); haptic && !haptic->empty()) {
    s.rumble = !one_of(qv::ascii_lowercase(*haptic), {"0", "off", "none", "false"});
  } else if (auto rumble = pad_ini_value(text, "rumble")) {
    const std::string word = qv::ascii_lowercase(*rumble);
    if (one_of(word, {"1", "on", "yes", "true"})) s.rumble = true;
    if (one_of(word, {"0", "no", "off", "false"})) s.rumble = false;
  }

  const auto strength_text = pad_ini_value(text, "haptic_strength");
  const auto strength = strength_text ? parse_ini_float(*strength_text) : std::nullopt;
  // Any number here, even one out of range, keeps rumble_scale from being read. The two scales
  // differ: haptic_strength=40 and rumble_scale=0.4 both give 0.4.
  if (strength) {
    if (*strength >= 0.0f && *strength <= 100.0f) s.haptic_strength = *strength / 100.0f;
    // Below 0 and above 100 both leave full strength.
  } else if (auto v = number_in(text, "rumble_scale", 0.0f, 1.0f)) {
    s.haptic_strength = *v;
  }
  return s;
}

// The result points at a string literal, never into the file's text, so it stays valid after the
// text is gone.
std::string_view read_haptic_mode(const fs::path& controls_ini) {
  auto text = qv::read_small_text_file(controls_ini, kEngineSettingsFileLimit);
  if (!text) return "auto";
  auto value = pad_ini_value(*text, "haptic");
  if (!value) return "auto";
  const std::string mode = qv::ascii_lowercase(qv::trim_whitespace(*value));
  constexpr std::pair<std::string_view, std::string_view> kModes[] = {
      {"off", "off"}, {"auto", "auto"}, {"rumble", "rumble"}, {"standard", "rumble"}, {"dualsense", "dualsense"},
  };
  // "standard" is a second word for "rumble"; a word outside the table, or an empty value, ends up
  // as "auto".
  for (const auto& [word, result] : kModes)
    if (mode == word) return result;
  return "auto";
}

qv::Result<void> set_pad_key(const fs::path& controls_ini, std::string_view key, std::string_view value) {
  // A bare file name has an empty parent and needs no folder. One that already exists is not an
  // error.
  if (const fs::path parent = controls_ini.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return qv::fail("creating {}: {}", parent.string(), ec.message());
  }
  return snapshot_before_engine_settings(controls_ini, "pad", key, value);
}

// The table crosses the face buttons: the pad's A sets kB and its X sets kY. The triggers are
// levels, not bits in the button word, so they are tested separately.
PadButtons pad_buttons(const qv::platform::PadState& state) {
  PadButtons mask = 0;
  for (const auto& [xinput, bit] : kButtonBits)
    if (state.buttons & xinput) mask |= bit;
  if (state.left_trigger > kTriggerPressedAbove) mask |= pad_bits::kZL;
  if (state.right_trigger > kTriggerPressedAbove) mask |= pad_bits::kZR;
  return mask;
}

PadButtons read_pad_buttons(const std::shared_ptr<qv::platform::PadSource>& source) {
  qv::platform::PadSource* pad = source.get();
  if (!pad) {
    // Created on the first call without a source and shared by all later ones.
    static const std::shared_ptr<qv::platform::PadSource> host = qv::platform::host_pad_source();
    pad = host.get();
  }
  const auto state = pad->read();
  // No reading gives 0, which callers cannot tell from a pad with nothing pressed.
  return state ? pad_buttons(*state) : 0;
}

}  // namespace tarnwick
