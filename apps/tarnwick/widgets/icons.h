#pragma once
// The fifteen page icons as small vector drawings, the theme's header art
// fitted into a rectangle with a soft halo, and the process-wide cache of
// textures made from embedded pictures.

#include <cstdint>
#include <optional>
#include <span>

#include "tarnwick/widgets/ui.h"

namespace tarnwick {

// Draws the icon of `page` around the rectangle's centre, about 14 x 12
// points whatever the rectangle's size.
void paint_icon(Page page, ImDrawList* dl, const ImRect& rect, Color color);

// A rectangle `width` wide that keeps the header art's aspect (439/922 when
// the art cannot be decoded), with the art fitted into it.
ui::Response show_image(float width, const Palette& palette);
void paint_image_fit(ImDrawList* dl, const ImRect& rect, const Palette& palette, Color tint);

struct CachedTexture {
  gui::TextureId id = nullptr;
  int width = 0, height = 0;
};
// The texture of an embedded picture, made on first use and kept for the
// life of the process; none when the bytes do not decode (remembered, so a
// bad picture is decoded once, not every frame).
std::optional<CachedTexture> cached_texture(std::span<const uint8_t> image);

// The halo behind the picture: 401 vertices fading to nothing at the edge.
ui::Mesh image_halo(ImVec2 centre, ImVec2 fitted, Color highlight);

}  // namespace tarnwick
