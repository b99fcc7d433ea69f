#include "tarnwick/widgets/palette.h"

#include <array>
#include <cmath>

#include <gtest/gtest.h>

#include "tarnwick/gui/image.h"
#include "tarnwick/widgets/shapes.h"

namespace {

using namespace tarnwick;

// One row per role, one column per theme, as written in the design table;
// a value above 0xFFFFFF carries its premultiplied alpha in the top byte.
struct RoleRow {
  Color Palette::*role;
  std::array<uint32_t, kThemeCount> hex;
};
constexpr uint32_t A(uint32_t alpha, uint32_t rgb) { return alpha << 24 | rgb; }
const RoleRow kTable[] = {
    {&Palette::background, {0x050607, 0x0B0716, 0x070709, 0x120706, 0x04120C, 0x06101A}},
    {&Palette::chrome, {0x07080A, 0x07040F, 0x040405, 0x0B0403, 0x020B07, 0x030A12}},
    {&Palette::raised, {0x0A0B0D, 0x110A22, 0x0F1014, 0x1A0A08, 0x081A12, 0x0A1724}},
    {&Palette::control, {0x101318, 0x1D1238, 0x1C1D24, 0x2A1210, 0x12291F, 0x142638}},
    {&Palette::surface, {0x0C0E11, 0x150D2B, 0x15161C, 0x220F0C, 0x0C2217, 0x0E1E2E}},
    {&Palette::border, {A(17, 0x111111), 0x2A1C4A, 0x2C2D38, 0x3A211D, 0x21402F, 0x223A50}},
    {&Palette::border_strong, {A(35, 0x232323), 0x3D296B, 0x3A3C4A, 0x55322B, 0x355C46, 0x34536F}},
    {&Palette::text, {0xECEDEF, 0xFFF6E0, 0xEEECE6, 0xFFEDE8, 0xE8FFF4, 0xEAF6FF}},
    {&Palette::text_secondary, {0xBDC3CC, 0xD3C8F0, 0xB4B1AA, 0xD9B3A8, 0xB4D9C6, 0xB5CCDD}},
    {&Palette::text_muted, {0x8B9099, 0x8F82B3, 0x7A7772, 0x9C7469, 0x7C9989, 0x7E97AC}},
    {&Palette::accent, {0x3F80FF, 0xFF2E97, 0x2A5BD0, 0xF97316, 0x10B981, 0x38BDF8}},
    {&Palette::accent_hover, {0x4D8AFF, 0xFF52AA, 0x3468E0, 0xFB8A33, 0x22C793, 0x56CBFB}},
    {&Palette::accent_light, {0x79A8FF, 0x29E3FF, 0xE9CD6B, 0xFDBA74, 0x6EE7B7, 0xA5E4FF}},
    {&Palette::highlight, {0x79A8FF, 0x29E3FF, 0x5C8CFF, 0xFB923C, 0x34D399, 0x7DD3FC}},
    {&Palette::accent_pressed, {0x1A3D82, 0x8A1456, 0x1D48AF, 0x9A3D0C, 0x0A6B4B, 0x14628F}},
    {&Palette::on_accent, {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0x041624}},
    {&Palette::accent_wash,
     {A(40, 0x091428), A(48, 0x30081C), A(64, 0x07122B), A(48, 0x2E1504), A(40, 0x021D14), A(40, 0x081D26)}},
    {&Palette::wordmark, {0xCFD4DC, 0xFFD23F, 0xC9A227, 0xF4C15A, 0xD9C56A, 0xCFE3F2}},
    {&Palette::success, {0x4FC98C, 0x4DFF9A, 0x7CB37C, 0x6ECF8E, 0x5FD39A, 0x5BD3A6}},
    {&Palette::warning, {0xE6B04F, 0xFFD23F, 0xD4A04C, 0xF2B44C, 0xE0B45C, 0xE6C05A}},
    {&Palette::error, {0xE55F6A, 0xFF4D6D, 0xC45E5E, 0xE8626D, 0xD96A6A, 0xE4777F}},
};

TEST(Palette, EveryRoleOfEveryThemeHasTheTableBytes) {
  static_assert(std::size(kTable) == 21);
  for (int t = 0; t < kThemeCount; ++t) {
    Palette p = palette_for(Theme(t));
    for (const auto& row : kTable) {
      uint32_t hex = row.hex[t];
      uint8_t alpha = hex > 0xFFFFFF ? uint8_t(hex >> 24) : 255;
      EXPECT_EQ(p.*row.role, premultiplied(hex & 0xFFFFFF, alpha)) << "theme " << t << " value " << std::hex << hex;
    }
    EXPECT_EQ(p.neon_grid, Theme(t) == Theme::Arcade) << t;
  }
}

TEST(Palette, TonesNameTheirRoles) {
  Palette bw = palette_for(Theme::Bw);
  EXPECT_EQ(tone_color(bw, Tone::Plain), bw.text_secondary);
  EXPECT_EQ(tone_color(bw, Tone::Info), rgb(0xE9CD6B));  // gold, while chips' rings are blue
  EXPECT_EQ(bw.highlight, rgb(0x5C8CFF));
  EXPECT_EQ(tone_color(bw, Tone::Success), bw.success);
  EXPECT_EQ(tone_color(bw, Tone::Warning), bw.warning);
  EXPECT_EQ(tone_color(bw, Tone::Error), bw.error);
}

TEST(Palette, HeaderArtIsAPictureOfTheThemesSize) {
  for (int t = 0; t < kThemeCount; ++t) {
    auto img = gui::decode_png(palette_for(Theme(t)).header_art);
    ASSERT_TRUE(img) << t;
    bool arcade = Theme(t) == Theme::Arcade;
    EXPECT_EQ(img->width, arcade ? 1274 : 922);
    EXPECT_EQ(img->height, arcade ? 512 : 439);
  }
}

TEST(ColorRules, WithAlphaPremultipliesInLinearLight) {
  EXPECT_EQ(with_alpha(rgb(0x3F80FF), 0), kTransparent);
  EXPECT_EQ(with_alpha(rgb(0x3F80FF), 255), rgb(0x3F80FF));
  // White stays white in every channel; mid grey at half alpha is darker than
  // a gamma-space product would give (188 x 0.5 = 94), since light adds linearly.
  EXPECT_EQ(with_alpha(kWhite, 128), (Color{188, 188, 188, 128}));
  Color grey = with_alpha(rgb(0xBCBCBC), 128);
  EXPECT_EQ(grey.r, 138);
  EXPECT_EQ(grey.a, 128);
  // Against the formula for every byte at a few alphas.
  for (int a : {1, 17, 90, 200, 254})
    for (int c = 0; c < 256; c += 5) {
      double lin = c / 255.0 <= 0.04045 ? c / 255.0 / 12.92 : std::pow((c / 255.0 + 0.055) / 1.055, 2.4);
      lin *= a / 255.0;
      double s = lin <= 0.0031308 ? lin * 12.92 : 1.055 * std::pow(lin, 1 / 2.4) - 0.055;
      EXPECT_NEAR(with_alpha(Color{uint8_t(c), 0, 0, 255}, uint8_t(a)).r, s * 255, 0.51) << c << " at " << a;
    }
}

TEST(ColorRules, MixBlendsStoredBytesAlphaIncluded) {
  Palette v = palette_for(Theme::Velkin);
  EXPECT_EQ(mix(v.border, v.accent, 0), v.border);
  EXPECT_EQ(mix(v.border, v.accent, 1), v.accent);
  Color half = mix(v.border, v.accent, 0.5f);  // 17 -> 255 alpha: 136 exactly
  EXPECT_EQ(half, (Color{40, 73, 136, 136}));
  EXPECT_EQ(mix(Color{0, 0, 0, 0}, Color{1, 3, 5, 255}, 0.5f), (Color{1, 2, 3, 128}));  // ties away from zero
  EXPECT_EQ(mix(kBlack, kWhite, 2.0f), kWhite);                                     // clamped
}

TEST(GradientRect, ColumnCountsAndRadius) {
  struct Case {
    float width, height, radius;
    size_t columns;  // 0: no shape
  };
  const Case cases[] = {{0.4f, 30, 0, 0}, {30, 0.4f, 0, 0}, {12, 30, 4, 8}, {600, 30, 10, 160}, {90, 30, 0, 30}};
  for (const Case& c : cases) {
    auto mesh = paint_gradient_rect(ImRect(10, 20, 10 + c.width, 20 + c.height), c.radius, kWhite, kTransparent);
    EXPECT_EQ(mesh.vertices.size(), c.columns ? 2 * (c.columns + 1) : 0) << c.width;
    EXPECT_EQ(mesh.indices.size(), 6 * c.columns) << c.width;
  }
  auto mesh = paint_gradient_rect(ImRect(0, 0, 600, 30), 10, rgb(0xFF0000), rgb(0x0000FF));
  // Triangles (2k, 2k+1, 2k+2) and (2k+1, 2k+3, 2k+2); the corner columns are
  // pulled in by the radius, the middle ones span the whole height.
  EXPECT_EQ(std::vector<uint32_t>(mesh.indices.begin(), mesh.indices.begin() + 6),
            (std::vector<uint32_t>{0, 1, 2, 1, 3, 2}));
  EXPECT_EQ(mesh.vertices[0].pos.y, 10.0f);  // x = left: the arc's top meets the edge at rr
  EXPECT_EQ(mesh.vertices[1].pos.y, 20.0f);
  EXPECT_EQ(mesh.vertices[160].pos.y, 0.0f);
  EXPECT_EQ(mesh.vertices[0].color, mix(rgb(0xFF0000), rgb(0x0000FF), 10.0f / 30.0f));
  EXPECT_EQ(mesh.vertices[161].color, rgb(0x0000FF));
  // A radius over half the height is cut to it: the edge columns are a single point.
  auto pill = paint_gradient_rect(ImRect(0, 0, 100, 20), 255, kWhite, kWhite);
  EXPECT_FLOAT_EQ(pill.vertices[0].pos.y, 10.0f);
  EXPECT_FLOAT_EQ(pill.vertices[1].pos.y, 10.0f);
}

TEST(CardBackdrop, GradientAndHighlightLine) {
  auto shapes = card_backdrop(ImRect(0, 0, 300, 100), rgb(0x3F80FF));
  ASSERT_EQ(shapes.size(), 2u);
  const auto& mesh = std::get<ui::Mesh>(shapes[0]);
  EXPECT_EQ(mesh.vertices.front().pos.x, 1.0f);
  EXPECT_EQ(mesh.vertices[mesh.vertices.size() / 2 | 1].color, kTransparent);  // a middle column's foot
  const auto& line = std::get<ui::RectShape>(shapes[1]);
  EXPECT_EQ(line.rect.Min.x, 26);
  EXPECT_EQ(line.rect.Min.y, 1);
  EXPECT_EQ(line.rect.Max.x, 274);
  EXPECT_EQ(line.rect.Max.y, 2);
  EXPECT_EQ(line.fill, with_alpha(kWhite, 14));
}

}  // namespace
