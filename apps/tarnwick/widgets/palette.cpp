/*
 * Supplies the widgets' colours: a full set for each theme, one for each tone, and the shades
 * derived from them. Colours are stored premultiplied by their alpha. with_alpha looks its bytes
 * up in a table computed in linear light, while mix and lighten do plain arithmetic on the stored
 * bytes and round through round_byte, so a result outside 0 to 255 is clamped and does not wrap.
 */
#include "tarnwick/widgets/palette.h"

#include <algorithm>
#include <cmath>

namespace tarnwick {

namespace {

uint8_t round_byte(float v) {
  // Half away from zero, then clamped; every value here is at least -255.
  float r = v < 0 ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f);
  // Clamping comes before the cast, since converting an out-of-range float to a byte is undefined.
  // 127.5 becomes 128 and -0.4 becomes 0.
  return uint8_t(std::clamp(r, 0.0f, 255.0f));
}

// The standard sRGB curve and, below it, its inverse: straight near black and a power above that,
// for inputs from 0 to 1.
float srgb_to_linear(float s) { return s <= 0.04045f ? s / 12.92f : std::pow((s + 0.055f) / 1.055f, 2.4f); }
float linear_to_srgb(float l) { return l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f; }

// index = channel + 256 * alpha; built on first use, read without a lock after.
const std::array<uint8_t, 65536>& premultiply_table() {
  // A static local is initialised once even when several threads arrive together; later calls just
  // return the finished table.
  static const std::array<uint8_t, 65536> table = [] {
    std::array<uint8_t, 65536> t{};
    for (int a = 0; a < 256; ++a)
      for (int c = 0; c < 256; ++c) {
        uint8_t v;
        // Opaque bytes pass through as they are, so no rounding can shift them.
        if (a == 255) v = uint8_t(c);
        else if (a == 0) v = 0;
        else v = round_byte(linear_to_srgb(srgb_to_linear(c / 255.0f) * (a / 255.0f)) * 255.0f);
        // Byte 255 at alpha 128 becomes 188, stored at 255 + 256 * 128 = 33023; a plain product on
        // the sRGB bytes would give 128.
        t[size_t(c) + 256 * size_t(a)] = v;
      }
    return t;
  }();
  return table;
}

}  // namespace

Palette palette_for(Theme theme) {
  Palette p;
  p.header_art = header_art_png(theme);
  // Velkin first; the other themes overwrite what differs.
  p.background = rgb(0x050607);
  p.chrome = rgb(0x07080A);
  p.raised = rgb(0x0A0B0D);
  p.control = rgb(0x101318);
  p.surface = rgb(0x0C0E11);
  // Each byte equals the alpha, which is white at 17 of 255 after a plain premultiplication; the
  // stronger border does the same with 35.
  p.border = premultiplied(0x111111, 17);
  p.border_strong = premultiplied(0x232323, 35);
  p.text = rgb(0xECEDEF);
  p.text_secondary = rgb(0xBDC3CC);
  p.text_muted = rgb(0x8B9099);
  p.accent = rgb(0x3F80FF);
  p.accent_hover = rgb(0x4D8AFF);
  p.accent_light = rgb(0x79A8FF);
  p.highlight = rgb(0x79A8FF);
  p.accent_pressed = rgb(0x1A3D82);
  p.on_accent = rgb(0xFFFFFF);
  p.accent_wash = premultiplied(0x091428, 40);
  p.wordmark = rgb(0xCFD4DC);
  p.success = rgb(0x4FC98C);
  p.warning = rgb(0xE6B04F);
  p.error = rgb(0xE55F6A);
  // A theme without a case here keeps the Velkin colours, and so does any field that a case leaves
  // out.
  switch (theme) {
    case Theme::Velkin:
      break;
    case Theme::Arcade:
      p.background = rgb(0x0B0716), p.chrome = rgb(0x07040F), p.raised = rgb(0x110A22), p.control = rgb(0x1D1238);
      p.surface = rgb(0x150D2B), p.border = rgb(0x2A1C4A), p.border_strong = rgb(0x3D296B);
      p.text = rgb(0xFFF6E0), p.text_secondary = rgb(0xD3C8F0), p.text_muted = rgb(0x8F82B3);
      p.accent = rgb(0xFF2E97), p.accent_hover = rgb(0xFF52AA), p.accent_light = rgb(0x29E3FF);
      p.highlight = rgb(0x29E3FF), p.accent_pressed = rgb(0x8A1456), p.on_accent = rgb(0xFFFFFF);
      p.accent_wash = premultiplied(0x30081C, 48), p.wordmark = rgb(0xFFD23F);
      p.success = rgb(0x4DFF9A), p.warning = rgb(0xFFD23F), p.error = rgb(0xFF4D6D);
      p.neon_grid = true;
      break;
    case Theme::Bw:
      p.background = rgb(0x070709), p.chrome = rgb(0x040405), p.raised = rgb(0x0F1014), p.control = rgb(0x1C1D24);
      p.surface = rgb(0x15161C), p.border = rgb(0x2C2D38), p.border_strong = rgb(0x3A3C4A);
      p.text = rgb(0xEEECE6), p.text_secondary = rgb(0xB4B1AA), p.text_muted = rgb(0x7A7772);
      p.accent = rgb(0x2A5BD0), p.accent_hover = rgb(0x3468E0), p.accent_light = rgb(0xE9CD6B);
      p.highlight = rgb(0x5C8CFF), p.accent_pressed = rgb(0x1D48AF), p.on_accent = rgb(0xFFFFFF);
      p.accent_wash = premultiplied(0x07122B, 64), p.wordmark = rgb(0xC9A227);
      p.success = rgb(0x7CB37C), p.warning = rgb(0xD4A04C), p.error = rgb(0xC45E5E);
      break;
    case Theme::Ember:
      p.background = rgb(0x120706), p.chrome = rgb(0x0B0403), p.raised = rgb(0x1A0A08), p.control = rgb(0x2A1210);
      p.surface = rgb(0x220F0C), p.border = rgb(0x3A211D), p.border_strong = rgb(0x55322B);
      p.text = rgb(0xFFEDE8), p.text_secondary = rgb(0xD9B3A8), p.text_muted = rgb(0x9C7469);
      p.accent = rgb(0xF97316), p.accent_hover = rgb(0xFB8A33), p.accent_light = rgb(0xFDBA74);
      p.highlight = rgb(0xFB923C), p.accent_pressed = rgb(0x9A3D0C), p.on_accent = rgb(0xFFFFFF);
      p.accent_wash = premultiplied(0x2E1504, 48), p.wordmark = rgb(0xF4C15A);
      p.success = rgb(0x6ECF8E), p.warning = rgb(0xF2B44C), p.error = rgb(0xE8626D);
      break;
    case Theme::Verdant:
      p.background = rgb(0x04120C), p.chrome = rgb(0x020B07), p.raised = rgb(0x081A12), p.control = rgb(0x12291F);
      p.surface = rgb(0x0C2217), p.border = rgb(0x21402F), p.border_strong = rgb(0x355C46);
      p.text = rgb(0xE8FFF4), p.text_secondary = rgb(0xB4D9C6), p.text_muted = rgb(0x7C9989);
      p.accent = rgb(0x10B981), p.accent_hover = rgb(0x22C793), p.accent_light = rgb(0x6EE7B7);
      p.highlight = rgb(0x34D399), p.accent_pressed = rgb(0x0A6B4B), p.on_accent = rgb(0xFFFFFF);
      p.accent_wash = premultiplied(0x021D14, 40), p.wordmark = rgb(0xD9C56A);
      p.success = rgb(0x5FD39A), p.warning = rgb(0xE0B45C), p.error = rgb(0xD96A6A);
      break;
    case Theme::Frost:
      p.background = rgb(0x06101A), p.chrome = rgb(0x030A12), p.raised = rgb(0x0A1724), p.control = rgb(0x142638);
      p.surface = rgb(0x0E1E2E), p.border = rgb(0x223A50), p.border_strong = rgb(0x34536F);
      p.text = rgb(0xEAF6FF), p.text_secondary = rgb(0xB5CCDD), p.text_muted = rgb(0x7E97AC);
      p.accent = rgb(0x38BDF8), p.accent_hover = rgb(0x56CBFB), p.accent_light = rgb(0xA5E4FF);
      p.highlight = rgb(0x7DD3FC), p.accent_pressed = rgb(0x14628F), p.on_accent = rgb(0x041624);
      p.accent_wash = premultiplied(0x081D26, 40), p.wordmark = rgb(0xCFE3F2);
      p.success = rgb(0x5BD3A6), p.warning = rgb(0xE6C05A), p.error = rgb(0xE4777F);
      break;
  }
  return p;
}

Color tone_color(const Palette& p, Tone tone) {
  // Indexed by the numeric value of Tone, so the order here must follow that enum.
  static constexpr std::array<Color Palette::*, 5> kRoles = {&Palette::text_secondary, &Palette::accent_light,
                                                            &Palette::success, &Palette::warning, &Palette::error};
  // A value past the end takes the last role, error: 7 becomes index 4.
  return p.*kRoles[std::min<size_t>(size_t(tone), kRoles.size() - 1)];
}

Color with_alpha(Color c, uint8_t a) {
  const auto& t = premultiply_table();
  // The table's row for this alpha starts here: alpha 110 begins at 28160. The alpha already in c
  // is not read, so it is replaced and not scaled.
  size_t row = 256 * size_t(a);
  return {t[c.r + row], t[c.g + row], t[c.b + row], a};
}

Color mix(Color a, Color b, float t) {
  // t is not clamped here; 0 gives a and 1 gives b. Bytes 10 and 20 at 0.25 make 12.5, which
  // rounds to 13.
  auto ch = [t](uint8_t x, uint8_t y) { return round_byte(float(x) + (float(y) - float(x)) * t); };
  return {ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), ch(a.a, b.a)};
}

Color lighten(Color c, float t) {
  // Byte 100 at 0.35 becomes 154. The alpha stays as it was, so on a translucent colour the bytes
  // can rise above it; the function fits opaque colours.
  auto ch = [t](uint8_t x) { return round_byte(float(x) + (255.0f - float(x)) * t); };
  return {ch(c.r), ch(c.g), ch(c.b), c.a};
}

}  // namespace tarnwick
