#pragma once
// The palette of each theme, the tone colours, and the two colour rules the
// widgets derive translucent and blended shades with.

#include <array>
#include <cstdint>
#include <span>

#include "tarnwick/settings/page.h"
#include "tarnwick/settings/settings.h"

namespace tarnwick {

// sRGB bytes premultiplied by alpha, in the order r, g, b, a.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  constexpr bool operator==(const Color&) const = default;
};

constexpr Color rgb(uint32_t hex) { return {uint8_t(hex >> 16), uint8_t(hex >> 8), uint8_t(hex), 255}; }
// Bytes as stored, already premultiplied.
constexpr Color premultiplied(uint32_t hex, uint8_t alpha) {
  return {uint8_t(hex >> 16), uint8_t(hex >> 8), uint8_t(hex), alpha};
}
inline constexpr Color kWhite = rgb(0xFFFFFF);
inline constexpr Color kBlack = rgb(0x000000);
inline constexpr Color kTransparent{};

struct Palette {
  std::span<const uint8_t> header_art;  // one PNG of the program's embedded data
  Color background;
  Color chrome;
  Color raised;
  Color control;
  Color surface;
  Color border;
  Color border_strong;
  Color text;
  Color text_secondary;
  Color text_muted;
  Color accent;
  Color accent_hover;
  Color accent_light;
  Color highlight;
  Color accent_pressed;
  Color on_accent;
  Color accent_wash;
  Color wordmark;
  Color success;
  Color warning;
  Color error;
  bool neon_grid = false;
};

Palette palette_for(Theme theme);
Color tone_color(const Palette& p, Tone tone);

// The colour shown at alpha `a`: its bytes taken as unmultiplied sRGB and
// premultiplied in linear light, through a table filled once.
Color with_alpha(Color c, uint8_t a);
// a + (b - a) * t on the stored bytes, alpha included.
Color mix(Color a, Color b, float t);
// Each byte moved towards 255 by t (the "towards white" of hover effects).
Color lighten(Color c, float t);

// The embedded header art of each theme.
std::span<const uint8_t> header_art_png(Theme theme);

}  // namespace tarnwick
