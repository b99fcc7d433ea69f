/*
 * Draws the page icons from strokes around a centre, and paints the theme's header art over a soft
 * halo. show_image reserves the space and hands its rectangle to paint_image_fit, which gets the
 * texture from cached_texture, lays down the mesh from image_halo and draws the picture on top.
 * Both look the texture up on every call, so the cache is what keeps a picture from being decoded
 * each frame. The cache is shared by the whole process behind a mutex; the icons keep no state
 * between calls.
 */
#include "tarnwick/widgets/icons.h"

#include <cmath>
#include <mutex>
#include <numbers>
#include <unordered_map>

#include "tarnwick/gui/image.h"

namespace tarnwick {

namespace {

constexpr float kStroke = 1.35f;

// Icon coordinates are offsets from the centre `c` in points, with y growing downwards.
struct IconPainter {
  ImDrawList* dl;
  ImVec2 c;
  Color col;
  ImVec2 at(float x, float y) const { return ImVec2(c.x + x, c.y + y); }
  void rect(float x0, float y0, float x1, float y1, float radius, float width = kStroke) const {
    // Centred on the outline, as the icons are drawn.
    if (col.a) dl->AddRect(at(x0, y0), at(x1, y1), ui::im(col), radius, 0, width);
  }
  void seg(float x0, float y0, float x1, float y1, float width = kStroke) const {
    ui::line(dl, at(x0, y0), at(x1, y1), width, col);
  }
  // A `c2` with zero alpha means "use the icon's colour", so a fully transparent override cannot
  // be asked for here; `circle` takes an optional instead and passes on whatever it is given.
  void path(std::initializer_list<ImVec2> pts, float width = kStroke, Color c2 = {}) const {
    std::vector<ImVec2> v;
    for (ImVec2 p : pts) v.push_back(at(p.x, p.y));
    ui::polyline(dl, v, width, c2.a ? c2 : col);
  }
  void circle(float x, float y, float r, float width = kStroke, std::optional<Color> c2 = {}) const {
    ui::stroke_circle(dl, at(x, y), r, width, c2 ? *c2 : col);
  }
  void dot(float x, float y, float r) const { ui::fill_circle(dl, at(x, y), r, col); }
};

}  // namespace

void paint_icon(Page page, ImDrawList* dl, const ImRect& rect, Color color) {
  IconPainter p{dl, rect.GetCenter(), color};
  switch (page) {
    case Page::Overview:
      p.rect(-6, -5, 6, 5, 2);
      p.seg(-4, 1, -1, -2);
      p.seg(-1, -2, 4, 3);
      break;
    case Page::GameSetup:
      p.seg(-6, -3.5f, -2, -3.5f);
      p.seg(-2, -3.5f, -0.5f, -5);
      p.seg(-0.5f, -5, 2, -5);
      p.rect(-6, -3.5f, 6, 5, 1);
      break;
    case Page::Saves:
      p.rect(-5, -6, 5, 6, 1);
      p.path({{-2, -6}, {-2, -0.5f}, {0, 1}, {2, -0.5f}, {2, -6}});
      break;
    case Page::Mods:
      p.rect(-5, -5, 1.5f, 1.5f, 1);
      p.rect(-1.5f, -1.5f, 5, 5, 1);
      break;
    case Page::Cheats:
      // The last point repeats the first to close the outline.
      p.path({{-1, -6}, {-5, 0}, {-0.5f, 0}, {1, 6}, {5, -0.5f}, {0.5f, -0.5f}, {-1, -6}});
      break;
    case Page::Recompilation:
      p.circle(0, 0, 5.5f);
      p.dot(0, 0, 1.4f);
      // Six teeth, 60 degrees apart, run outwards from the ring's radius of 5.5 to 7; k = 1 goes
      // from about (2.75, 4.76) to (3.5, 6.06).
      for (int k = 0; k < 6; ++k) {
        float a = float(k) * std::numbers::pi_v<float> / 3.0f;
        p.seg(5.5f * std::cos(a), 5.5f * std::sin(a), 7 * std::cos(a), 7 * std::sin(a));
      }
      break;
    case Page::Graphics:
      p.rect(-6, -5, 6, 3, 1);
      p.seg(0, 3, 0, 5.5f);
      p.seg(-3.5f, 5.5f, 3.5f, 5.5f);
      break;
    case Page::Audio:
      p.path({{-5.5f, -2}, {-2.5f, -2}, {1.5f, -5}, {1.5f, 5}, {-2.5f, 2}, {-5.5f, 2}, {-5.5f, -2}});
      p.circle(2.5f, 0, 4.2f, 1.2f);
      p.circle(2.5f, 0, 7.1f, 1.0f, with_alpha(color, 120));
      break;
    case Page::Controls:
      p.rect(-7, -4, 7, 4, 4);
      p.seg(-4.5f, 0, -1.5f, 0);
      p.seg(-3, -1.5f, -3, 1.5f);
      p.dot(3, -1.2f, 1.0f);
      p.dot(4.4f, 0.6f, 1.0f);
      break;
    case Page::Appearance:
      p.circle(0, 0, 6);
      p.dot(-2.4f, -2, 1.2f);
      p.dot(2.2f, -2.8f, 1.2f);
      p.dot(3, 2.2f, 1.2f);
      break;
    case Page::Diagnostics:
      p.path({{-6, 1}, {-3.5f, 1}, {-2, -4}, {0, 5}, {2.3f, -2}, {3.8f, 1}, {6, 1}});
      break;
    case Page::Troubleshooter:
      p.circle(-2.5f, -2.5f, 3.5f);
      p.seg(0, 0, 5.5f, 5.5f, 2.0f);
      p.circle(3, 3, 2);
      break;
    case Page::GameLog:
      p.rect(-4.5f, -6, 4.5f, 6, 1);
      for (float y : {-3.0f, 0.0f, 3.0f}) p.seg(-2, y, 2, y, 1.2f);
      break;
    case Page::About:
      p.circle(0, 0, 6);
      p.dot(0, -3.2f, 1.0f);
      p.seg(0, -0.8f, 0, 3.6f);
      break;
    case Page::Requirements:
      p.rect(-5.5f, -6, 5.5f, 6, 1);
      for (float y : {-2.5f, 1.5f, 4.0f}) {
        p.path({{-2.8f, y}, {-1.4f, y + 1.2f}, {0.4f, y - 1.2f}}, 1.2f);
        p.seg(2, y, 3.6f, y, 1.0f);
      }
      break;
  }
}

// ---------------------------------------------------------------- textures

namespace {

struct TextureCache {
  std::mutex mutex;
  // Keyed by the address of the picture's bytes; a failed decode is kept as none.
  std::unordered_map<uint64_t, std::optional<CachedTexture>> entries;
};

TextureCache& texture_cache() {
  static TextureCache cache;
  return cache;
}

}  // namespace

// The key ignores the length, so the bytes must stay at their address unchanged: other data placed
// there later would get the old texture.
std::optional<CachedTexture> cached_texture(std::span<const uint8_t> bytes) {
  auto& cache = texture_cache();
  uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(bytes.data()));
  // Held through decoding and upload, so two threads asking for the same new picture cannot both
  // make it.
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;
  std::optional<CachedTexture> made;
  if (auto img = gui::decode_png(bytes)) {
    auto id = gui::GuiContext::current().textures().create_texture(img->rgba.data(), img->width, img->height,
                                                                   fmt::format("logo-{}", key));
    if (id) made = CachedTexture{*id, img->width, img->height};
  }
  // Stored even when empty, so a texture that could not be created is not tried again either, just
  // like a failed decode.
  cache.entries.emplace(key, made);
  return made;
}

// ---------------------------------------------------------------- header art

ui::Mesh image_halo(ImVec2 centre, ImVec2 m, Color highlight) {
  constexpr int kRings = 10, kSteps = 40;
  ui::Mesh mesh;
  mesh.vertices.reserve(1 + kRings * kSteps);
  mesh.vertices.push_back({centre, {}, with_alpha(highlight, 34)});
  for (int ring = 1; ring <= kRings; ++ring) {
    float r = float(ring) / kRings;
    // Falls smoothly from the centre to zero at the rim: at r = 0.5 it is 0.75 squared, 0.5625,
    // which gives an alpha of 19 out of 34.
    float fade = (1 - r * r) * (1 - r * r);
    Color c = with_alpha(highlight, uint8_t(std::lround(34.0f * fade)));
    for (int j = 0; j < kSteps; ++j) {
      float a = 2 * std::numbers::pi_v<float> * float(j) / kSteps;
      // The radii are 0.52 of the width and 0.62 of the height, where the picture itself reaches
      // 0.5, so the halo shows a little at the sides and more above and below.
      mesh.vertices.push_back(
          {ImVec2(centre.x + 0.52f * m.x * r * std::cos(a), centre.y + 0.62f * m.y * r * std::sin(a)), {}, c});
    }
  }
  // Vertex 0 is the centre, so ring 1 starts at 1 and ring 2 at 41. The remainder joins the last
  // step to the first: at(1, 40) is 1 again.
  auto at = [](int ring, int j) { return uint32_t(1 + (ring - 1) * kSteps + (j % kSteps)); };
  // The innermost ring is a fan of 40 triangles around the centre; each later band is 40 quads of
  // two triangles, 2280 indices in all.
  for (int j = 0; j < kSteps; ++j) mesh.indices.insert(mesh.indices.end(), {0, at(1, j), at(1, j + 1)});
  for (int ring = 1; ring < kRings; ++ring)
    for (int j = 0; j < kSteps; ++j)
      mesh.indices.insert(mesh.indices.end(), {at(ring, j), at(ring + 1, j), at(ring + 1, j + 1), at(ring, j),
                                               at(ring + 1, j + 1), at(ring, j + 1)});
  return mesh;
}

void paint_image_fit(ImDrawList* dl, const ImRect& rect, const Palette& palette, Color tint) {
  auto tex = cached_texture(palette.header_art);
  if (!tex) return;
  float sw = rect.GetWidth() / float(tex->width), sh = rect.GetHeight() / float(tex->height);
  // The smaller ratio keeps the whole picture inside: 922 x 439 art in a 461 x 439 rectangle has
  // ratios 0.5 and 1, and is drawn 461 x 219.5, centred. A height ratio that is not a number
  // leaves the width to decide.
  float scale = std::isnan(sh) ? sw : std::min(sw, sh);
  ImVec2 m(float(tex->width) * scale, float(tex->height) * scale);
  ImVec2 c = rect.GetCenter();
  ImVec2 min(c.x - m.x * 0.5f, c.y - m.y * 0.5f), max(c.x + m.x * 0.5f, c.y + m.y * 0.5f);
  // Painted before the picture so that it lies behind it, and left out for tints with an alpha of
  // 100 or less.
  if (tint.a > 100) ui::paint(dl, image_halo(c, m, palette.highlight));
  dl->AddImage(tex->id, min, max, ImVec2(0, 0), ImVec2(1, 1), ui::im(tint));
}

// The space is reserved even without a texture, so the layout around it holds while
// paint_image_fit draws nothing. With one, the rectangle has the art's own aspect and the picture
// fills it.
ui::Response show_image(float width, const Palette& palette) {
  auto tex = cached_texture(palette.header_art);
  float aspect = tex ? float(tex->height) / float(tex->width) : 439.0f / 922.0f;
  ui::Response r = ui::allocate(ImVec2(width, width * aspect), ui::Sense::Hover);
  paint_image_fit(ui::painter(), r.rect, palette, kWhite);
  ui::record(r, gui::Role::Image, "Header art", gui::Action::None);
  return r;
}

}  // namespace tarnwick
