// The carousel's cards (a profile's card, the creation card, the state chip)
// and the portraits they and the portrait picker paint, with the one texture
// each portrait gets for the run.

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "tarnwick/data/engine_folder.h"
#include "tarnwick/gui/image.h"
#include "tarnwick/pages/saves_data.h"
#include "tarnwick/pages/saves.h"
#include "tarnwick/saves/portraits.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/shapes.h"
#include "tarnwick/widgets/text.h"

namespace tarnwick {

namespace {

Color highlight(const Palette& p) { return tone_color(p, Tone::Info); }

// The pixel size is kept beside the id because cover_crop needs the image's aspect ratio on each
// paint, long after the decoded pixels are gone.
struct PortraitTexture {
  gui::TextureId id = nullptr;
  float width = 0, height = 0;
};

// One entry per portrait key, filled by portrait_texture, with `mutex` guarding both the map and
// the counter. The transparent comparator lets a lookup use another string type without building a
// std::string first. `made` goes up once per texture created, so cache hits leave it alone.
struct TextureCache {
  std::mutex mutex;
  std::map<std::string, PortraitTexture, std::less<>> textures;
  size_t made = 0;
};
// A function-local static is built on first use and shared by all callers, which is what gives a
// portrait one texture for the whole run.
TextureCache& texture_cache() {
  static TextureCache cache;
  return cache;
}

// Looks the key up first and decodes the PNG only on a miss. The lock is held through decoding and
// creation, so two callers asking for the same new portrait cannot both make a texture. A failed
// decode or creation returns nullopt and stores nothing, leaving the next call to try again.
std::optional<PortraitTexture> portrait_texture(const Portrait& portrait) {
  TextureCache& cache = texture_cache();
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.textures.find(portrait.key); it != cache.textures.end()) return it->second;
  auto image = gui::decode_png(portrait.png);
  if (!image) return std::nullopt;
  auto id = gui::GuiContext::current().textures().create_texture(image->rgba.data(), image->width, image->height,
                                                                  fmt::format("portrait-{}", portrait.key));
  if (!id) return std::nullopt;
  ++cache.made;
  PortraitTexture t{*id, float(image->width), float(image->height)};
  cache.textures.emplace(std::string(portrait.key), t);
  return t;
}

// Text wrapped to `width`, its top centred at (cx, top).
void centred_text(ImDrawList* dl, ui::Family family, float size, Color c, std::string_view text, float cx, float top,
                  float width) {
  ImFont* f = ui::font(family, size);
  // Measured with the same wrap width that AddText gets below, so the two agree on line breaks.
  // The block is centred as a whole; shorter lines inside it still start at its left edge.
  const ImVec2 s = ui::text_size(family, size, text, width);
  dl->AddText(f, size, ImVec2(cx - s.x / 2, top), ui::im(c), text.data(), text.data() + text.size(), width);
}

}  // namespace

// ---------------------------------------------------------------- portraits

UvRange cover_crop(float image_w, float image_h, float rect_w, float rect_h) {
  const float a = image_w / std::max(1.0f, image_h), r = rect_w / std::max(1.0f, rect_h);
  if (a > r) return {ImVec2((1 - r / a) / 2, 0), ImVec2((1 + r / a) / 2, 1)};
  return {ImVec2(0, (1 - a / r) / 2), ImVec2(1, (1 + a / r) / 2)};
}

// Returns false before anything is drawn when no portrait matches or its texture can't be had, so
// the caller is free to paint a substitute in the same rect. True means both the picture and its
// darkening are on the draw list.
bool load_portrait_textures(ImDrawList* dl, const ImRect& rect, const Palette& p, std::string_view name) {
  const auto portrait = match_portrait(name);
  if (!portrait) return false;
  const auto tex = portrait_texture(*portrait);
  if (!tex) return false;
  const UvRange uv = cover_crop(tex->width, tex->height, rect.GetWidth(), rect.GetHeight());
  dl->AddImage(tex->id, rect.Min, rect.Max, uv.min, uv.max, IM_COL32_WHITE);
  // The lower 36 % darkens to the background so text over it stays readable.
  const float top = rect.Min.y + rect.GetHeight() * 0.64f;
  // Both ends use the background colour and differ only in alpha, so the blend fades without
  // shifting hue. The corners go clockwise from the top left: two clear, then two dark.
  const ImU32 clear = ui::im(with_alpha(p.background, 0)), dark = ui::im(with_alpha(p.background, 225));
  dl->AddRectFilledMultiColor(ImVec2(rect.Min.x, top), rect.Max, clear, clear, dark, dark);
  return true;
}

// Takes the same non-recursive mutex as portrait_texture, so it must not be called by code that
// already holds it.
size_t portrait_textures_made() {
  std::lock_guard lock(texture_cache().mutex);
  return texture_cache().made;
}

ui::Response portrait_card(const Palette& p, const std::optional<std::string>& key, bool selected,
                           std::string_view caption) {
  // Space is allocated and the card recorded before the visibility test, so a card scrolled out of
  // view still keeps its place in the layout and returns its response; only painting is skipped.
  const ui::Response r = ui::allocate(ImVec2(58, 68), ui::Sense::Click);
  ui::record(r, gui::Role::Option, caption, gui::Action::Click, true, {}, selected);
  ui::pointing_hand(r);
  if (!ImGui::IsRectVisible(r.rect.Min, r.rect.Max)) return r;
  ImDrawList* dl = ui::painter();
  // The picture takes the top 48 of the 68 units, leaving a 20 unit strip below for the caption.
  const ImRect frame(r.rect.Min, ImVec2(r.rect.Max.x, r.rect.Min.y + 48));
  ui::fill_rect(dl, frame, 8, p.surface);
  if (key) {
    (void)load_portrait_textures(dl, ui::shrink(frame, 1, 1, 1, 1), p, *key);
  } else {
    ui::paint_text(dl, frame.GetCenter(), ui::Family::Display, 20.0f, p.text_muted, "A", ui::Align::Center);
  }
  const float hover = ui::animate(r.id, r.hovered);
  if (selected) {
    ui::stroke_inside(dl, frame, 8, 1.6f, p.accent);
  } else {
    ui::stroke_inside(dl, frame, 8, 1.0f, with_alpha(p.border, 190));
    if (hover > 0) ui::stroke_inside(dl, frame, 8, 1.0f, highlight(p));
  }
  const float text_h = ui::text_size(ui::Family::Semibold, 8.5f, caption).y;
  ui::paint_text(dl, ImVec2(r.rect.GetCenter().x, r.rect.Max.y - 6 - text_h / 2), ui::Family::Semibold, 8.5f,
                 selected ? highlight(p) : p.text_muted, caption, ui::Align::Center);
  return r;
}

// ---------------------------------------------------------------- cards

void tone_chip(ImDrawList* dl, float x, float y, const Palette& p, std::string_view text, Tone tone) {
  const Color c = tone_color(p, tone);
  const float w = ui::text_size(ui::Family::Semibold, 9.5f, text).x;
  const ImRect pill(ImVec2(x, y), ImVec2(x + w + 14, y + 21));
  ui::fill_rect(dl, pill, 255, with_alpha(c, 34));
  ui::paint_text(dl, ImVec2(x + 7, pill.GetCenter().y), ui::Family::Semibold, 9.5f, c, text);
}

ui::Response create_profile_card(const Palette& p, bool centre, float width, float height) {
  const ui::Response r = ui::allocate(ImVec2(width, height), ui::Sense::Click);
  ui::record(r, gui::Role::Card, "Create New Profile", gui::Action::Click, true, centre ? "centre" : "side", centre);
  ui::pointing_hand(r);
  if (!ImGui::IsRectVisible(r.rect.Min, r.rect.Max)) return r;
  ImDrawList* dl = ui::painter();
  const ImRect& b = r.rect;
  ui::fill_rect(dl, b, 16, p.raised);
  ui::stroke_inside(dl, b, 16, centre ? 1.6f : 1.0f, centre ? p.accent : p.border_strong);
  ui::paint(dl, paint_gradient_rect(ui::shrink(b, 1, 1, 1, 1), 15, with_alpha(p.accent, centre ? 42 : 16),
                                    with_alpha(p.accent, 0)));
  // The plus sign sits 32% down the card and the texts hang from its centre, not from the card's
  // top. At a height of 300 the centre is 96 down, the title starts at 142 and the centre card's
  // extra line at 171, so a longer title needs that gap of 29 rechecked.
  const ImVec2 c(b.GetCenter().x, b.Min.y + b.GetHeight() * 0.32f);
  const float radius = centre ? 31 : 24, arm = centre ? 11 : 9;
  ui::fill_circle(dl, c, radius, with_alpha(p.accent, 35));
  ui::stroke_circle(dl, c, radius, 1.2f, with_alpha(highlight(p), 120));
  ui::line(dl, ImVec2(c.x - arm, c.y), ImVec2(c.x + arm, c.y), 2.0f, highlight(p));
  ui::line(dl, ImVec2(c.x, c.y - arm), ImVec2(c.x, c.y + arm), 2.0f, highlight(p));
  // The wrap width leaves 12 units on each side, but is held at 40 or more so a very narrow card
  // still gets a usable width.
  centred_text(dl, ui::Family::Semibold, centre ? 17.0f : 12.5f, p.text, "Create New Profile", c.x, c.y + 46,
               std::max(40.0f, width - 24));
  if (centre) {
    centred_text(dl, ui::Family::Proportional, 12.0f, p.text_secondary,
                 "Start a separate playthrough with its own save slots.", c.x, c.y + 75, std::max(40.0f, width - 48));
    ui::paint_text(dl, ImVec2(c.x, b.Max.y - 24), ui::Family::Semibold, 9.0f, highlight(p), "OPEN CREATION OPTIONS",
                   ui::Align::Center);
  }
  return r;
}

ui::Response save_slot_view(const Palette& p, const ProfileCard& card, const std::optional<std::string>& portrait,
                            bool centre, bool loaded, float width, float height) {
  const ui::Response r = ui::allocate(ImVec2(width, height), ui::Sense::Click);
  ui::record(r, gui::Role::Card, card.profile.name, gui::Action::Click, true, centre ? "centre" : "side", centre);
  ui::pointing_hand(r);
  if (!ImGui::IsRectVisible(r.rect.Min, r.rect.Max)) return r;
  ImDrawList* dl = ui::painter();
  const ImRect& b = r.rect;
  const ProfileSlots& slots = card.slots;
  ui::fill_rect(dl, b, 16, p.surface);
  ui::stroke_inside(dl, b, 16, centre ? 1.6f : 1.0f, centre ? p.accent : p.border);
  if (centre) ui::stroke_inside(dl, ui::shrink(b, 3, 3, 3, 3), 13, 1.0f, with_alpha(highlight(p), 55));

  // Portrait area.
  const ImRect art(ImVec2(b.Min.x + 1, b.Min.y + 1), ImVec2(b.Max.x - 1, b.Min.y + 1 + height * (centre ? 0.43f : 0.47f)));
  ui::paint(dl, paint_gradient_rect(art, 15, with_alpha(p.accent, centre ? 58 : 30), with_alpha(p.background, 20)));
  // Intersected with the clip already in force, so a card partly scrolled away stays cut off.
  // Every path from here must reach the PopClipRect below, so don't return in between.
  dl->PushClipRect(art.Min, art.Max, true);
  // Without a portrait, or when its texture fails, a head and shoulders figure and the profile's
  // initial are drawn instead. Side cards shrink the figure by 0.82 around `mid`, though the
  // shoulders always reach down to 9 above the area's bottom.
  if (!portrait || !load_portrait_textures(dl, art, p, *portrait)) {
    const float s = centre ? 1.0f : 0.82f;
    const float cx = art.GetCenter().x, mid = art.Min.y + art.GetHeight() * 0.56f;
    ui::fill_circle(dl, ImVec2(cx, mid - 24 * s), 20 * s, with_alpha(p.text, 26));
    const ImVec2 shoulders[] = {ImVec2(cx - 31 * s, mid + 7 * s), ImVec2(cx + 31 * s, mid + 7 * s),
                                ImVec2(cx + 46 * s, art.Max.y - 9), ImVec2(cx - 46 * s, art.Max.y - 9)};
    ui::fill_convex(dl, shoulders, with_alpha(p.text, 22));
    const float size = centre ? 44.0f : 30.0f;
    const std::string initial = profile_initial(card.profile.name);
    const ImVec2 ts = ui::text_size(ui::Family::Display, size, initial);
    dl->AddText(ui::font(ui::Family::Display, size), size, ImVec2(b.Max.x - 16 - ts.x, b.Min.y + 20),
                ui::im(with_alpha(highlight(p), centre ? 60 : 36)), initial.c_str());
  }
  ui::line(dl, ImVec2(art.Min.x + 18, art.Max.y - 26), ImVec2(art.Max.x - 18, art.Max.y - 26), 1.0f,
           with_alpha(highlight(p), 40));
  dl->PopClipRect();

  // State chip.
  const float chip_x = art.Min.x + 12, chip_y = art.Min.y + 12;
  // At most one chip shows, and the order ranks the states: a loaded profile reads Active even if
  // it is also empty, and the readable count matters only when neither applies. A profile with
  // readable slots that isn't loaded gets no chip.
  if (loaded) tone_chip(dl, chip_x, chip_y, p, "Active", Tone::Success);
  else if (card.empty) tone_chip(dl, chip_x, chip_y, p, "Empty", Tone::Info);
  else if (slots.readable == 0) tone_chip(dl, chip_x, chip_y, p, "Check save", Tone::Warning);

  // Name.
  const float margin = centre ? 18 : 12;
  const float name_size = centre ? 21.0f : 14.0f;
  const std::string name = ellipsize(card.profile.name, centre ? 34 : 18);
  const float wrap = std::max(40.0f, width - 2 * margin);
  const float name_top = art.Max.y + (centre ? 17 : 12);
  dl->AddText(ui::font(ui::Family::Display, name_size), name_size, ImVec2(b.Min.x + margin, name_top), ui::im(p.text),
              name.data(), name.data() + name.size(), wrap);
  // Measured at the same wrap width as the drawing above, so the rows below start under the name
  // whether it takes one line or several.
  const float name_bottom = name_top + ui::text_size(ui::Family::Display, name_size, name, wrap).y;

  // Side cards end here with a status and a hint pinned to the bottom edge; the detail rows belong
  // to the centre card alone.
  if (!centre) {
    const auto [status, tone] = profile_status_text(slots, card.empty);
    const float y = b.Max.y - 16;
    ui::paint_text(dl, ImVec2(b.Min.x + margin, y), ui::Family::Semibold, 9.5f, tone_color(p, tone), status);
    ui::paint_text(dl, ImVec2(b.Max.x - 12, y), ui::Family::Semibold, 9.0f, p.text_muted, "VIEW", ui::Align::Right);
    return r;
  }
  const size_t files = slots.slots.size();
  const std::string modified = age_text(ticks_time(card.profile.newest));
  // A missing value becomes a dash. Gold and renown are optionals, so a real 0 is still formatted,
  // while a unit count of 0 shows the dash. Save slots reads "5" when all five are readable and "3
  // / 5" when two are not.
  const std::pair<std::string_view, std::string> rows[] = {
      {"Gold", slots.gold ? format_thousands(*slots.gold) : "\u2014"},
      {"Renown", slots.renown ? format_thousands(*slots.renown) : "\u2014"},
      {"Save slots", slots.readable == files ? std::to_string(files) : fmt::format("{} / {}", slots.readable, files)},
      {"Units", slots.units ? std::to_string(slots.units) : "\u2014"},
      {"Modified", card.profile.newest ? modified : "\u2014"},
  };
  float y = name_bottom + 7;
  for (const auto& [label, value] : rows) {
    const float line_h = ui::text_size(ui::Family::Proportional, 11.5f, label).y;
    ui::paint_text(dl, ImVec2(b.Min.x + margin, y + line_h / 2), ui::Family::Proportional, 11.5f, p.text_muted, label);
    ui::paint_text(dl, ImVec2(b.Max.x - 18, y + line_h / 2 - 1), ui::Family::Semibold, 12.0f, p.text_secondary, value,
                   ui::Align::Right);
    // The step is fixed, so the five rows take 100 units below the name; another row or a taller
    // font eats into the space above the footer.
    y += 20;
  }
  ui::paint_text(dl, ImVec2(b.Min.x + margin, b.Max.y - 18), ui::Family::Semibold, 8.5f, with_alpha(p.text_muted, 190),
                 "VIEW ONLY \u00b7 LOAD FROM ACTIONS");
  return r;
}

}  // namespace tarnwick
