#pragma once
// The [pad] section of controls.ini as the launcher reads and writes it, the
// default bindings, and the launcher's own 16-bit view of the host's pad 0.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/error.h"
#include "qv-platform/pad.h"
#include "tarnwick/settings/settings.h"

namespace tarnwick {

// --- The [pad] keys -----------------------------------------------------------

struct PadSettings {
  float deadzone = 0.15f;  // left stick, fraction of full tilt
  float right_deadzone = 0.15f;
  float stick_max = 1.0f;           // tilt that counts as full
  float trigger_threshold = 0.35f;  // travel that counts as pressed (ZL/ZR)
  float haptic_strength = 1.0f;     // 0 to 1
  bool rumble = true;
  bool operator==(const PadSettings&) const = default;
};

// The value of the first line of `key` inside a [pad] section (header and key
// compared without regard to ASCII case), cut at its first ';' or '#' and
// trimmed; a piece of `text`. None when no line has it.
std::optional<std::string_view> pad_ini_value(std::string_view text, std::string_view key);

// `text` is controls.ini's (empty when the file is missing); `fallback_deadzone`
// stands where the file has no usable deadzone.
PadSettings read_pad_settings(std::string_view text, float fallback_deadzone);

// The vibration mode of controls.ini: "off", "auto", "rumble" or "dualsense".
std::string_view read_haptic_mode(const std::filesystem::path& controls_ini);

// Sets `key = value` in [pad] of controls.ini (creating its folder), after the
// automatic "before-engine-settings" snapshot.
qv::Result<void> set_pad_key(const std::filesystem::path& controls_ini, std::string_view key, std::string_view value);

// --- Bindings -------------------------------------------------------------------

// default_bindings() (settings.h) gives the 15 rows.
inline Binding new_binding(std::string_view action, std::string_view key, std::string_view pad) {
  return {std::string(action), std::string(key), std::string(pad)};
}

// --- Pad buttons ------------------------------------------------------------------

// The console's button order.
using PadButtons = uint16_t;
namespace pad_bits {
inline constexpr PadButtons kA = 0x0001;  // the right face button
inline constexpr PadButtons kB = 0x0002;  // bottom
inline constexpr PadButtons kX = 0x0004;  // top
inline constexpr PadButtons kY = 0x0008;  // left
inline constexpr PadButtons kLeftStick = 0x0010;
inline constexpr PadButtons kRightStick = 0x0020;
inline constexpr PadButtons kL = 0x0040;
inline constexpr PadButtons kR = 0x0080;
inline constexpr PadButtons kZL = 0x0100;
inline constexpr PadButtons kZR = 0x0200;
inline constexpr PadButtons kPlus = 0x0400;
inline constexpr PadButtons kMinus = 0x0800;
inline constexpr PadButtons kLeft = 0x1000;
inline constexpr PadButtons kUp = 0x2000;
inline constexpr PadButtons kRight = 0x4000;
inline constexpr PadButtons kDown = 0x8000;
}  // namespace pad_bits

// The mask of one pad state: faces by position, a trigger above 128 pressed.
PadButtons pad_buttons(const qv::platform::PadState& state);

// Pad 0 of `source` (the host's when empty, as RunOptions::pad has it); 0 when
// no pad is there. Allocates nothing.
PadButtons read_pad_buttons(const std::shared_ptr<qv::platform::PadSource>& source = nullptr);

}  // namespace tarnwick
