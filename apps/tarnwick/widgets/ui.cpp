#include "tarnwick/widgets/ui.h"

#include "tarnwick/widgets/tabbing.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

namespace tarnwick::ui {

namespace {

thread_local Row* g_row = nullptr;
thread_local std::vector<float> g_right_limits;
// The depth of the newest limit set by push_right_edge: under it the window's own edge narrows nothing.
thread_local size_t g_right_edge_depth = 0;

Row* g_row_swap(Row* r) {
  Row* old = g_row;
  g_row = r;
  return old;
}

uint8_t unpremultiply(uint8_t c, uint8_t a) { return uint8_t(std::min(255, (int(c) * 255 + a / 2) / a)); }

}  // namespace

// ---------------------------------------------------------------- colours and shapes

ImU32 im(Color c) {
  if (c.a == 255) return IM_COL32(c.r, c.g, c.b, 255);
  if (c.a == 0) return 0;
  return IM_COL32(unpremultiply(c.r, c.a), unpremultiply(c.g, c.a), unpremultiply(c.b, c.a), c.a);
}

void paint(ImDrawList* dl, const Mesh& mesh) {
  if (mesh.empty()) return;
  // A transparent vertex has no colour of its own in straight alpha; it takes
  // the colour of a visible neighbour so that fading edges do not darken.
  std::vector<ImU32> cols(mesh.vertices.size());
  std::vector<bool> have(mesh.vertices.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    cols[i] = im(mesh.vertices[i].color);
    have[i] = mesh.vertices[i].color.a != 0;
  }
  for (size_t t = 0; t + 2 < mesh.indices.size(); t += 3)
    for (int k = 0; k < 3; ++k) {
      uint32_t v = mesh.indices[t + k];
      if (v >= cols.size() || have[v]) continue;
      for (int j = 0; j < 3; ++j) {
        uint32_t o = mesh.indices[t + j];
        if (o < cols.size() && mesh.vertices[o].color.a != 0) {
          cols[v] = cols[o] & ~IM_COL32_A_MASK;
          have[v] = true;
          break;
        }
      }
    }
  if (mesh.texture) dl->PushTextureID(mesh.texture);
  ImVec2 white = dl->_Data->TexUvWhitePixel;
  dl->PrimReserve(int(mesh.indices.size()), int(mesh.vertices.size()));
  unsigned base = dl->_VtxCurrentIdx;
  for (size_t i = 0; i < mesh.vertices.size(); ++i)
    dl->PrimWriteVtx(mesh.vertices[i].pos, mesh.texture ? mesh.vertices[i].uv : white, cols[i]);
  for (uint32_t idx : mesh.indices) dl->PrimWriteIdx(ImDrawIdx(base + idx));
  if (mesh.texture) dl->PopTextureID();
}

void paint(ImDrawList* dl, const Shape& shape) {
  if (const auto* m = std::get_if<Mesh>(&shape)) paint(dl, *m);
  else if (const auto* r = std::get_if<RectShape>(&shape)) fill_rect(dl, r->rect, r->radius, r->fill);
}

// ---------------------------------------------------------------- responses

ImGuiID make_id(std::string_view text) { return ImGui::GetID(text.data(), text.data() + text.size()); }

Response allocate(ImVec2 size, Sense sense, ImGuiID id) {
  if (Row* row = current_row()) row->place(size.x);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImVec2 pos = window->DC.CursorPos;
  ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  if (sense != Sense::Hover && id == 0) id = window->GetIDFromRectangle(bb);
  ImGui::ItemSize(size);
  Response r;
  r.rect = bb;
  r.id = sense == Sense::Hover ? 0 : id;
  bool visible = ImGui::ItemAdd(bb, r.id);
  if (sense == Sense::Hover) {
    r.hovered = visible && ImGui::IsItemHovered();
    return r;
  }
  ImGuiContext& g = *GImGui;
  ImGuiButtonFlags flags = sense == Sense::ClickAndDrag ? ImGuiButtonFlags_PressedOnClick : 0;
  bool hovered = false, held = false;
  bool pressed = visible && ImGui::ButtonBehavior(bb, r.id, &hovered, &held, flags);
  r.hovered = hovered;
  r.held = held;
  r.dragged = held && sense == Sense::ClickAndDrag;
  tab_stop(r.id, window, false);
  r.focused = g.NavId == r.id && !g.NavDisableHighlight && g.NavWindow == window;
  if (r.focused) note_focus_shown(window);
  // Enter presses the control that shows the focus, as Space does in the
  // toolkit; a focus the key itself just gave (the window's first control)
  // was never seen, and leaves Enter to the window's default action.
  const gui::GuiContext& ui = gui::GuiContext::current();
  const bool entered = r.focused && focus_shown_in(window->RootWindow) &&
                       (ui.key_pressed(gui::kKeyEnter) || ui.key_pressed(gui::kKeyPadEnter));
  r.clicked = pressed || entered || gui::GuiContext::current().tree().take_request(r.id);
  return r;
}

void record(const Response& r, gui::Role role, std::string_view name, gui::Action action, bool enabled,
            std::string value, bool selected) {
  gui::AccessNode n;
  n.role = role;
  n.name = std::string(name);
  n.value = std::move(value);
  n.rect = {r.rect.Min.x, r.rect.Min.y, r.rect.Max.x, r.rect.Max.y};
  n.id = r.id;
  n.enabled = enabled;
  n.focused = r.focused;
  n.selected = selected;
  n.action = enabled ? action : gui::Action::None;
  gui::GuiContext::current().tree().add(std::move(n));
}

namespace {

// The tooltip's size as last drawn: where it goes depends on how big it is.
ImVec2 last_tooltip_size() {
  if (const ImGuiWindow* last = ImGui::FindWindowByName("##Tooltip_00")) return last->Size;
  return ImVec2(320, 60);
}

void tooltip_text(std::string_view text) {
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

}  // namespace

void tooltip_beside(const Response& r, std::string_view text, float left) {
  gui::GuiContext::current().tree().set_hover(r.id, {r.rect.Min.x, r.rect.Min.y, r.rect.Max.x, r.rect.Max.y},
                                              std::string(text));
  if (!r.hovered || text.empty()) return;
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  const ImVec2 size = last_tooltip_size();
  // Level with the widget, kept on the screen near its bottom.
  const float top = std::clamp(r.rect.GetCenter().y - size.y * 0.5f, 0.0f, std::max(0.0f, screen.y - size.y));
  ImGui::SetNextWindowPos(ImVec2(std::clamp(left, 0.0f, std::max(0.0f, screen.x - size.x)), top), ImGuiCond_Always);
  tooltip_text(text);
}

void tooltip(const Response& r, std::string_view text) {
  gui::GuiContext::current().tree().set_hover(r.id, {r.rect.Min.x, r.rect.Min.y, r.rect.Max.x, r.rect.Max.y},
                                              std::string(text));
  if (!r.hovered || text.empty()) return;
  // Under the widget (above it near the window's bottom), not at the
  // pointer: at the pointer it lay over the neighbours the pointer goes to.
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  const ImVec2 size = last_tooltip_size();
  const bool above = r.rect.Max.y + 6 + size.y > screen.y && r.rect.Min.y - 6 - size.y >= 0;
  const bool leftward = r.rect.Min.x + size.x > screen.x;
  ImGui::SetNextWindowPos(ImVec2(leftward ? std::max(r.rect.Max.x, size.x) : r.rect.Min.x,
                                 above ? r.rect.Min.y - 6 : r.rect.Max.y + 6),
                          ImGuiCond_Always, ImVec2(leftward ? 1.0f : 0.0f, above ? 1.0f : 0.0f));
  tooltip_text(text);
}

void keep_wheel() {
  // The flags hold until the window's next Begin, which comes after the
  // toolkit has handed out the next frame's wheel.
  for (ImGuiWindow* w = ImGui::GetCurrentWindow(); w; w = w->ParentWindow) w->Flags |= ImGuiWindowFlags_NoScrollWithMouse;
}

void pointing_hand(const Response& r) {
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

float avail_right() {
  float right = ImGui::GetContentRegionMaxAbs().x;
  if (g_right_edge_depth > 0) return g_right_limits.back();
  if (!g_right_limits.empty()) right = std::min(right, g_right_limits.back());
  return right;
}

float avail_width() {
  float x = ImGui::GetCursorScreenPos().x;
  return std::max(avail_right() - x, 0.0f);
}

float remaining_width() {
  float x = current_row() ? current_row()->next_x() : ImGui::GetCursorScreenPos().x;
  return std::max(avail_right() - x, 0.0f);
}

void space(float amount) {
  if (current_row()) allocate(ImVec2(amount, 0), Sense::Hover);
  else ImGui::Dummy(ImVec2(0, std::max(amount - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

namespace {

// The toolkit's own widgets (headers, tables, selectables) span its work and
// content regions, not our limits: a limit narrows those too while it holds,
// so a native widget in a card ends at the card's edge.
struct ToolkitEdges {
  ImGuiWindow* window;
  float work_right, content_right;
};
thread_local std::vector<ToolkitEdges> g_toolkit_edges;

void set_toolkit_right(float screen_x, bool narrow_only) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  g_toolkit_edges.push_back({w, w->WorkRect.Max.x, w->ContentRegionRect.Max.x});
  w->WorkRect.Max.x = narrow_only ? std::min(w->WorkRect.Max.x, screen_x) : screen_x;
  w->ContentRegionRect.Max.x = narrow_only ? std::min(w->ContentRegionRect.Max.x, screen_x) : screen_x;
}

void restore_toolkit_right() {
  const ToolkitEdges e = g_toolkit_edges.back();
  g_toolkit_edges.pop_back();
  e.window->WorkRect.Max.x = e.work_right;
  e.window->ContentRegionRect.Max.x = e.content_right;
}

}  // namespace

void push_right_limit(float screen_x) {
  if (!g_right_limits.empty()) screen_x = std::min(screen_x, g_right_limits.back());
  g_right_limits.push_back(screen_x);
  set_toolkit_right(screen_x, true);
}
void pop_right_limit() {
  restore_toolkit_right();
  g_right_limits.pop_back();
}
size_t push_right_edge(float screen_x) {
  const size_t outer = g_right_edge_depth;
  g_right_limits.push_back(screen_x);
  g_right_edge_depth = g_right_limits.size();
  set_toolkit_right(screen_x, false);
  return outer;
}
void pop_right_edge(size_t outer) {
  restore_toolkit_right();
  g_right_limits.pop_back();
  g_right_edge_depth = outer;
}

// ---------------------------------------------------------------- animation

float animate(ImGuiID id, bool on, float seconds) {
  ImGuiStorage* st = ImGui::GetStateStorage();
  float* v = st->GetFloatRef(id, on ? 1.0f : 0.0f);
  float target = on ? 1.0f : 0.0f;
  if (*v != target) {
    float step = ImGui::GetIO().DeltaTime / seconds;
    *v = on ? std::min(1.0f, *v + step) : std::max(0.0f, *v - step);
    if (*v != target) gui::GuiContext::current().request_repaint();
  }
  float t = *v;
  return t * t * (3.0f - 2.0f * t);
}

// ---------------------------------------------------------------- text

ImFont* font(Family family, float size) { return gui::GuiContext::current().fonts().get(family, size); }

ImVec2 text_size(Family family, float size, std::string_view text, float wrap_width) {
  std::string storage;
  text = gui::drawable_text(text, storage);
  ImFont* f = font(family, size);
  return f->CalcTextSizeA(size, FLT_MAX, wrap_width < 0 ? 0.0f : wrap_width, text.data(), text.data() + text.size());
}

void paint_text(ImDrawList* dl, ImVec2 pos, Family family, float size, Color color, std::string_view text,
                Align align) {
  std::string storage;
  text = gui::drawable_text(text, storage);
  ImVec2 sz = text_size(family, size, text);
  float x = align == Align::Left ? pos.x : align == Align::Center ? pos.x - sz.x * 0.5f : pos.x - sz.x;
  dl->AddText(font(family, size), size, ImVec2(std::round(x), std::round(pos.y - sz.y * 0.5f)), im(color),
              text.data(), text.data() + text.size());
}

Response label(std::string_view text, const LabelStyle& s) {
  ImFont* f = font(s.family, s.size);
  float start_x = ImGui::GetCursorScreenPos().x;
  if (Row* row = current_row()) start_x = row->next_x();
  float avail = std::max(avail_right() - start_x, 1.0f);
  std::string shown(text);
  float wrap = 0.0f;
  if (s.wrap == Wrap::Wrap) wrap = avail;
  ImVec2 size = f->CalcTextSizeA(s.size, FLT_MAX, wrap, shown.data(), shown.data() + shown.size());
  if (s.wrap == Wrap::Truncate && size.x > avail) {
    constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    float ell = f->CalcTextSizeA(s.size, FLT_MAX, 0, kEllipsis.data(), kEllipsis.data() + kEllipsis.size()).x;
    // Cut at the last character that still fits with the ellipsis.
    const char* p = text.data();
    const char* end = p;
    float w = 0;
    while (end < text.data() + text.size()) {
      unsigned int c = 0;
      int n = ImTextCharFromUtf8(&c, end, text.data() + text.size());
      float cw = f->GetCharAdvance(ImWchar(c)) * (s.size / f->FontSize);
      if (w + cw + ell > avail) break;
      w += cw;
      end += n > 0 ? n : 1;
    }
    // The advances above are estimates at the font's own size: measure the
    // cut text as drawn, and cut further until it really fits.
    for (;;) {
      shown.assign(p, end);
      shown += kEllipsis;
      size = f->CalcTextSizeA(s.size, FLT_MAX, 0, shown.data(), shown.data() + shown.size());
      if (std::ceil(size.x) <= avail || end == p) break;
      do --end;
      while (end > p && (static_cast<unsigned char>(*end) & 0xC0) == 0x80);
    }
  }
  Response r = allocate(ImVec2(std::ceil(size.x), std::ceil(std::max(size.y, s.size))), Sense::Hover);
  painter()->AddText(f, s.size, r.rect.Min, im(s.color), shown.data(), shown.data() + shown.size(), wrap);
  record(r, gui::Role::Label, text, gui::Action::None);
  return r;
}

// ---------------------------------------------------------------- painting

ImDrawList* painter() { return ImGui::GetWindowDrawList(); }

ImRect grow(const ImRect& r, float by) { return ImRect(r.Min.x - by, r.Min.y - by, r.Max.x + by, r.Max.y + by); }
ImRect shrink(const ImRect& r, float left, float right, float top, float bottom) {
  return ImRect(r.Min.x + left, r.Min.y + top, r.Max.x - right, r.Max.y - bottom);
}

void fill_rect(ImDrawList* dl, const ImRect& r, float radius, Color c) {
  if (c.a == 0) return;
  float rr = std::min({radius, r.GetWidth() * 0.5f, r.GetHeight() * 0.5f});
  dl->AddRectFilled(r.Min, r.Max, im(c), std::max(rr, 0.0f));
}

void stroke_inside(ImDrawList* dl, const ImRect& r, float radius, float width, Color c) {
  if (c.a == 0 || width <= 0) return;
  // The painter strokes a path half a pixel inside what it is given.
  float in = width * 0.5f - 0.5f;
  ImRect p = shrink(r, in, in, in, in);
  float rr = std::min({radius - width * 0.5f, p.GetWidth() * 0.5f, p.GetHeight() * 0.5f});
  dl->AddRect(p.Min, p.Max, im(c), std::max(rr, 0.0f), 0, width);
}

void stroke_outside(ImDrawList* dl, const ImRect& r, float radius, float width, Color c) {
  stroke_inside(dl, grow(r, width), radius + width, width, c);
}

void fill_circle(ImDrawList* dl, ImVec2 centre, float radius, Color c) {
  if (c.a != 0) dl->AddCircleFilled(centre, radius, im(c));
}
void stroke_circle(ImDrawList* dl, ImVec2 centre, float radius, float width, Color c) {
  if (c.a != 0) dl->AddCircle(centre, radius, im(c), 0, width);
}
void line(ImDrawList* dl, ImVec2 a, ImVec2 b, float width, Color c) {
  if (c.a != 0) dl->AddLine(a, b, im(c), width);
}
void polyline(ImDrawList* dl, std::span<const ImVec2> points, float width, Color c) {
  if (c.a != 0) dl->AddPolyline(points.data(), int(points.size()), im(c), 0, width);
}
void fill_convex(ImDrawList* dl, std::span<const ImVec2> points, Color c) {
  if (c.a != 0) dl->AddConvexPolyFilled(points.data(), int(points.size()), im(c));
}

// ---------------------------------------------------------------- frames and rows

Frame::Frame(const FrameStyle& style) : style_(style) {
  if (Row* row = current_row()) row->place(style.known_width);
  ImDrawList* dl = painter();
  splitter_.Split(dl, 2);
  splitter_.SetCurrentChannel(dl, 1);
  start_ = ImGui::GetCursorScreenPos();
  right_ = avail_right();
  ImGui::SetCursorScreenPos(ImVec2(start_.x + style.margin_left, start_.y + style.margin_top));
  ImGui::BeginGroup();
  push_right_limit(right_ - style.margin_right);
  row_ = g_row_swap(nullptr);
}

Frame::~Frame() {
  if (open_) end();
}

Response Frame::end() {
  open_ = false;
  g_row_swap(row_);
  pop_right_limit();
  ImGui::EndGroup();
  ImVec2 content_max = ImGui::GetItemRectMax();
  ImRect rect(start_, ImVec2(style_.full_width ? right_ : content_max.x + style_.margin_right,
                             content_max.y + style_.margin_bottom));
  ImDrawList* dl = painter();
  splitter_.SetCurrentChannel(dl, 0);
  fill_rect(dl, rect, style_.radius, style_.fill);
  stroke_inside(dl, rect, style_.radius, style_.stroke_width, style_.stroke);
  if (style_.underlay) style_.underlay(dl, rect);
  splitter_.Merge(dl);
  // The frame, margins included, is the item the layout sees.
  ImGui::SetCursorScreenPos(start_);
  Row* row = g_row_swap(nullptr);
  Response r = allocate(rect.GetSize(), Sense::Hover);
  g_row_swap(row);
  return r;
}

Row* current_row() { return g_row; }

Row::Row(bool wrap, float spacing) : wrap_(wrap), spacing_(spacing) {
  if (g_row) g_row->place(0);
  outer_ = g_row;
  ImGui::BeginGroup();
  g_row = this;
}

Row::~Row() {
  g_row = outer_;
  ImGui::EndGroup();
}

// A row without its own spacing follows the style in force at each item.
float Row::spacing() const { return spacing_ < 0 ? ImGui::GetStyle().ItemSpacing.x : spacing_; }

float Row::next_x() const {
  if (items_ == 0) return ImGui::GetCursorScreenPos().x;
  return ImGui::GetCurrentWindow()->DC.CursorPosPrevLine.x + spacing();
}

void Row::place(float width) {
  float pending = std::exchange(right_aligned_x_, 0.0f);
  if (items_++ == 0) return;
  float x = next_x();
  // An item that does not fit starts where the toolkit already put the
  // cursor, the next line. Going back up the line first and then down would
  // count the spacing after the last item into the row's width.
  if (wrap_ && x + width > avail_right() + 0.5f) return;
  ImGui::SameLine(0, spacing());
  if (pending > x) ImGui::SetCursorScreenPos(ImVec2(pending, ImGui::GetCursorScreenPos().y));
}

void Row::align_right(float width) { right_aligned_x_ = avail_right() - width; }

Column::Column(float width) {
  row_ = g_row;
  if (row_) row_->place(width);
  g_row = nullptr;
  ImGui::BeginGroup();
  limited_ = width > 0;
  right_ = ImGui::GetCursorScreenPos().x + width;
  if (limited_) push_right_limit(right_);
}

Column::~Column() {
  if (limited_) {
    pop_right_limit();
    // The column takes its whole width, so what follows in the row starts after it.
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    w->DC.CursorMaxPos.x = std::max(w->DC.CursorMaxPos.x, right_);
  }
  ImGui::EndGroup();
  g_row = row_;
}

}  // namespace tarnwick::ui
