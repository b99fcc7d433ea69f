/*
 * Builds gradients, card backdrops and soft shadows as shapes that are painted in a later step. A
 * shadow is a stack of translucent rounded rectangles, and paint_outside draws such a stack only
 * around its box, so that none of it shows through a translucent one.
 */
#include "tarnwick/widgets/shapes.h"

#include <algorithm>
#include <cmath>

namespace tarnwick {

ui::Mesh paint_gradient_rect(const ImRect& rect, float radius, Color top_color, Color bottom_color) {
  ui::Mesh mesh;
  float left = rect.Min.x, top = rect.Min.y, right = rect.Max.x, bottom = rect.Max.y;
  float w = std::max(right - left, 0.0f), h = std::max(bottom - top, 0.0f);
  if (w < 0.5f || h < 0.5f) return mesh;
  // Strips about 3 wide, between 8 and 160 of them: a width of 300 gives 100, 20 gives 8 and 1000
  // gives 160.
  int n = std::clamp(int(std::ceil(w / 3.0f)), 8, 160);
  float r = std::min({radius, w / 2, h / 2});
  float rr = std::max(r, 0.0f);
  auto colour_at = [&](float y) { return mix(top_color, bottom_color, std::clamp((y - top) / h, 0.0f, 1.0f)); };
  mesh.vertices.reserve(size_t(n + 1) * 2);
  mesh.indices.reserve(size_t(n) * 6);
  for (int i = 0; i <= n; ++i) {
    float x = left + float(i) * w / float(n);
    float y0 = top, y1 = bottom;
    if (rr > 0.5f) {
      // The distance to the nearer side. With radius 15, d = 0 starts the column 15 down, while d
      // = 5 gives dy = 11.18 and starts it 3.82 down.
      float d = std::max(std::min(x - left, right - x), 0.0f);
      if (rr > d) {
        float dy = std::sqrt(std::max(r * r - (rr - d) * (rr - d), 0.0f));
        y0 = top + rr - dy;
        y1 = bottom - rr + dy;
      }
    }
    // Coloured by the vertex's own height, so the gradient stays level where a corner cuts a
    // column short.
    mesh.vertices.push_back({ImVec2(x, y0), ImVec2(0, 0), colour_at(y0)});
    mesh.vertices.push_back({ImVec2(x, y1), ImVec2(0, 0), colour_at(y1)});
  }
  for (uint32_t k = 0; k < uint32_t(n); ++k) {
    uint32_t a = 2 * k;
    // Two triangles a strip, from vertices stored top then bottom: k = 3 uses 6, 7, 8 and 7, 9, 8.
    mesh.indices.insert(mesh.indices.end(), {a, a + 1, a + 2, a + 1, a + 3, a + 2});
  }
  return mesh;
}

std::vector<ui::Shape> card_backdrop(const ImRect& rect, Color color) {
  std::vector<ui::Shape> shapes;
  shapes.emplace_back(paint_gradient_rect(ui::shrink(rect, 1, 1, 1, 1), 15, with_alpha(color, 7), kTransparent));
  shapes.emplace_back(ui::RectShape{ImRect(rect.Min.x + 26, rect.Min.y + 1, rect.Max.x - 26, rect.Min.y + 2), 1,
                                    with_alpha(kWhite, 14)});
  return shapes;
}

std::vector<ui::Shape> drop_shadow(const ImRect& rect, float radius, uint8_t alpha, float blur, float down) {
  constexpr int kLayers = 8;
  // Layers of alpha a stacked kLayers deep cover `alpha` of 255 where they all meet.
  const float a = 1.0f - std::pow(1.0f - float(alpha) / 255.0f, 1.0f / kLayers);
  // An alpha of 105 gives each of the 8 layers 16.
  const Color layer{0, 0, 0, uint8_t(std::lround(a * 255.0f))};
  std::vector<ui::Shape> shapes;
  for (int i = 0; i < kLayers; ++i) {
    // Runs from the widest layer to the narrowest: blur 26 gives 11.375 down to -11.375 in steps
    // of 3.25. Fewer layers overlap further out, which makes the soft edge.
    const float grow = blur / 2 - blur * (float(i) + 0.5f) / kLayers;
    ImRect r(rect.Min.x - grow, rect.Min.y + down - grow, rect.Max.x + grow, rect.Max.y + down + grow);
    // On a small box the inner layers shrink to nothing.
    if (r.GetWidth() <= 0 || r.GetHeight() <= 0) continue;
    shapes.emplace_back(ui::RectShape{r, std::max(radius + grow, 0.0f), layer});
  }
  return shapes;
}

std::vector<ui::Shape> card_shadow(const ImRect& rect, float radius) { return drop_shadow(rect, radius, 105, 26, 10); }

void paint_outside(ImDrawList* dl, const ImRect& rect, const std::vector<ui::Shape>& shadow) {
  ImRect reach = rect;
  for (const ui::Shape& s : shadow)
    if (const auto* r = std::get_if<ui::RectShape>(&s)) reach.Add(r->rect);
  // The four bands around the box, each a clip rectangle of its own, on
  // whole pixels: the renderer cuts a clip rectangle's corner and size down
  // to whole pixels, which left the row or column beside the box unshaded.
  const float left = std::floor(reach.Min.x), top = std::floor(reach.Min.y);
  const float right = std::ceil(reach.Max.x), bottom = std::ceil(reach.Max.y);
  const float box_left = std::floor(rect.Min.x), box_top = std::floor(rect.Min.y);
  const float box_right = std::ceil(rect.Max.x), box_bottom = std::ceil(rect.Max.y);
  // The side bands stop at the box's top and bottom, so no corner is painted twice and darkened.
  const ImRect bands[] = {
      {left, top, right, box_top},
      {left, box_bottom, right, bottom},
      {left, box_top, box_left, box_bottom},
      {box_right, box_top, right, box_bottom},
  };
  for (const ImRect& band : bands) {
    if (band.GetWidth() <= 0 || band.GetHeight() <= 0) continue;
    dl->PushClipRect(band.Min, band.Max, false);
    for (const ui::Shape& s : shadow) ui::paint(dl, s);
    dl->PopClipRect();
  }
}

}  // namespace tarnwick
