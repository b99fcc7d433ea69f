/*
 * Draws a clickable header and, while it is open, runs the caller's body under it. The open flag
 * lives in the current ImGui window's state storage under the section's id, so the caller keeps
 * nothing; a click flips it before painting, and chevron, record and body then agree in that
 * frame.
 */
#include "tarnwick/widgets/collapsing.h"

#include <fmt/format.h>

namespace tarnwick::ui {

ImGuiID pair_identity(std::string_view first, std::string_view second) {
  // Length-prefixed, so ("ab", "c") and ("a", "bc") stay apart.
  return make_id(fmt::format("section:{}:{}:{}", first.size(), first, second));
}

bool collapsing_section(const Palette& p, std::string_view header, const CollapsingOptions& options,
                        const std::function<void()>& body) {
  const ImGuiID id = options.identity ? options.identity : make_id(fmt::format("section:{}", header));
  ImGuiStorage* memory = ImGui::GetStateStorage();
  // GetIntRef stores the default the first time it sees the id and afterwards returns what is
  // stored, so a later change of default_open has no effect.
  int* open = memory->GetIntRef(id, options.default_open ? 1 : 0);

  const LabelStyle& style = options.header;
  const float height = std::max(style.size + 12.0f, 26.0f);
  Response r = allocate(ImVec2(avail_width(), height), Sense::Click, id);
  if (r.clicked) {
    *open = !*open;
    r.changed = true;
  }
  ImDrawList* dl = painter();
  if (r.hovered) fill_rect(dl, r.rect, 6, with_alpha(p.accent, 20));
  // A chevron pointing right when closed, down when open.
  const ImVec2 c(r.rect.Min.x + 9, r.rect.GetCenter().y);
  if (*open) {
    const ImVec2 v[] = {{c.x - 4, c.y - 2}, {c.x, c.y + 2}, {c.x + 4, c.y - 2}};
    polyline(dl, v, 1.6f, style.color);
  } else {
    const ImVec2 v[] = {{c.x - 2, c.y - 4}, {c.x + 2, c.y}, {c.x - 2, c.y + 4}};
    polyline(dl, v, 1.6f, style.color);
  }
  paint_text(dl, ImVec2(r.rect.Min.x + 22, r.rect.GetCenter().y), style.family, style.size, style.color, header);
  if (r.focused) stroke_outside(dl, r.rect, 6, 1.5f, p.highlight);
  pointing_hand(r);
  const bool is_open = *open != 0;  // the body may add storage entries, moving the pointer
  record(r, gui::Role::Section, header, gui::Action::Toggle, true, is_open ? "open" : "closed", is_open);
  if (is_open && body) {
    // Pushing the section's id keeps equal widget labels in two open sections apart.
    ImGui::PushID(static_cast<int>(id));
    ImGui::Indent(16);
    body();
    ImGui::Unindent(16);
    ImGui::PopID();
  }
  return is_open;
}

}  // namespace tarnwick::ui
