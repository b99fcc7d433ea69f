#pragma once
// The toolkit layer the widgets draw through: allocating a rectangle with a
// sense and reading its response, animated 0..1 values per id, labels in the
// font families, painter helpers that take palette colours, meshes and
// shapes, frames with an inner margin around the caller's content, and rows.
//
// Index: colours and shapes | responses | animation | text | painting | frames and rows

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "tarnwick/gui/access_tree.h"
#include "tarnwick/gui/context.h"
#include "tarnwick/gui/fonts.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick::ui {

using gui::Family;

// ---------------------------------------------------------------- colours and shapes

// The painter blends straight alpha; our colours are premultiplied. Dividing
// the stored bytes by alpha gives the same pixel on screen.
ImU32 im(Color c);

struct Vertex {
  ImVec2 pos;
  ImVec2 uv;  // ignored for an untextured mesh
  Color color;
};
struct Mesh {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;  // triangles
  gui::TextureId texture = nullptr;  // none: the painter's white texture
  bool empty() const { return indices.empty(); }
};
struct RectShape {
  ImRect rect;
  float radius = 0;
  Color fill;
};
using Shape = std::variant<Mesh, RectShape>;

void paint(ImDrawList* dl, const Mesh& mesh);
void paint(ImDrawList* dl, const Shape& shape);

// ---------------------------------------------------------------- responses

enum class Sense : uint8_t { Hover, Click, ClickAndDrag };

struct Response {
  ImRect rect;
  ImGuiID id = 0;
  bool hovered = false;
  bool clicked = false;  // also keyboard activation and an accessibility request
  bool held = false;     // the pointer is down on it
  bool dragged = false;
  bool focused = false;  // keyboard focus, shown with a ring
  bool changed = false;  // the widget changed the value it edits
};

ImGuiID make_id(std::string_view text);

// A scope of toolkit ids around widgets that repeat: a row, a card, a
// prompt. Two "Open folder" buttons in two scopes are two widgets; in one
// scope they are one id, and the toolkit gives every click to the first.
class IdScope {
 public:
  explicit IdScope(std::string_view key) {
    const char* begin = key.data() ? key.data() : "";  // an empty view may hold no pointer
    ImGui::PushID(begin, begin + key.size());
  }
  explicit IdScope(int key) { ImGui::PushID(key); }
  ~IdScope() { ImGui::PopID(); }
  IdScope(const IdScope&) = delete;
  IdScope& operator=(const IdScope&) = delete;
};

// Places a rectangle of `size` at the cursor (in the current row) and reads its response.
Response allocate(ImVec2 size, Sense sense, ImGuiID id = 0);
// Records the widget in the frame's accessibility tree.
void record(const Response& r, gui::Role role, std::string_view name, gui::Action action, bool enabled = true,
            std::string value = {}, bool selected = false);
// The hover text for the access tree, and while hovered a tooltip just under the widget.
void tooltip(const Response& r, std::string_view text);
// The same, the tooltip's left edge at `left` and level with the widget: beside
// a column of entries (the rail's) rather than over the entries below.
void tooltip_beside(const Response& r, std::string_view text, float left);
// The wheel is the current widget's on the next frame: the windows around it
// do not scroll by it (the toolkit scrolls before a frame's widgets run).
void keep_wheel();
void pointing_hand(const Response& r);

float avail_width();
float avail_right();  // screen x of the available region's right edge
// The width left for the next item of the current row (or the line).
float remaining_width();
void space(float amount);  // vertical space; horizontal inside a row

// ---------------------------------------------------------------- animation

// Follows `on` over about a tenth of a second, eased; keeps frames coming while it moves.
float animate(ImGuiID id, bool on, float seconds = 0.1f);

// ---------------------------------------------------------------- text

ImFont* font(Family family, float size);
ImVec2 text_size(Family family, float size, std::string_view text, float wrap_width = -1.0f);
enum class Align : uint8_t { Left, Center, Right };
// Paints one line with its left, centre or right at pos.x, centred vertically on pos.y.
void paint_text(ImDrawList* dl, ImVec2 pos, Family family, float size, Color color, std::string_view text,
                Align align = Align::Left);

enum class Wrap : uint8_t { Wrap, None, Truncate };
struct LabelStyle {
  Family family = Family::Proportional;
  float size = 13.0f;
  Color color;
  Wrap wrap = Wrap::Wrap;
};
Response label(std::string_view text, const LabelStyle& style);

// ---------------------------------------------------------------- painting

ImDrawList* painter();
void fill_rect(ImDrawList* dl, const ImRect& r, float radius, Color c);
// A stroke of `width` that lies inside the rectangle's outline.
void stroke_inside(ImDrawList* dl, const ImRect& r, float radius, float width, Color c);
// A stroke of `width` whose inner edge is the outline (focus rings).
void stroke_outside(ImDrawList* dl, const ImRect& r, float radius, float width, Color c);
void fill_circle(ImDrawList* dl, ImVec2 centre, float radius, Color c);
void stroke_circle(ImDrawList* dl, ImVec2 centre, float radius, float width, Color c);
void line(ImDrawList* dl, ImVec2 a, ImVec2 b, float width, Color c);
void polyline(ImDrawList* dl, std::span<const ImVec2> points, float width, Color c);
void fill_convex(ImDrawList* dl, std::span<const ImVec2> points, Color c);
ImRect grow(const ImRect& r, float by);
ImRect shrink(const ImRect& r, float left, float right, float top, float bottom);

// ---------------------------------------------------------------- frames and rows

struct FrameStyle {
  Color fill;
  Color stroke;
  float stroke_width = 1.0f;
  float radius = 0;
  float margin_left = 0, margin_right = 0, margin_top = 0, margin_bottom = 0;
  bool full_width = false;
  // Painted over the fill, under the content (a card's backdrop).
  std::function<void(ImDrawList*, const ImRect&)> underlay;
  // The frame's width, margins included, when it is known before its content
  // is drawn: a wrapping row then starts a new line for a frame that would
  // not fit (one of unknown width is placed where the last item ended).
  float known_width = 0;
};

class Row;

// Content drawn between construction and end() gets the frame painted behind it.
class Frame {
 public:
  explicit Frame(const FrameStyle& style);
  ~Frame();
  Response end();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  FrameStyle style_;
  ImDrawListSplitter splitter_;
  ImVec2 start_;
  float right_ = 0;
  bool open_ = true;
  Row* row_ = nullptr;  // the row around the frame, set aside for its content
};

// A left-to-right row; with `wrap` an item that does not fit starts a new line.
class Row {
 public:
  explicit Row(bool wrap = false, float spacing = -1.0f);
  ~Row();
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
  // Called by every item before it places itself.
  void place(float width);
  // Where the next item would start.
  float next_x() const;
  // The next item, `width` wide, ends at the available region's right edge.
  void align_right(float width);

 private:
  float spacing() const;
  friend Row* current_row();
  bool wrap_;
  float spacing_;
  int items_ = 0;
  float right_aligned_x_ = 0;
  Row* outer_;
};
Row* current_row();

// A top-down column inside a row (a group that counts as one item of the row).
class Column {
 public:
  explicit Column(float width = 0);  // 0: as wide as its content
  ~Column();
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;

 private:
  Row* row_;
  bool limited_;
  float right_ = 0;
};

// Narrows the available region for the widgets inside.
void push_right_limit(float screen_x);
void pop_right_limit();
// Sets the available region's right edge, wider than the area around it if need be (content
// that must keep a width of its own); gives back what pop_right_edge restores.
size_t push_right_edge(float screen_x);
void pop_right_edge(size_t outer);

}  // namespace tarnwick::ui
