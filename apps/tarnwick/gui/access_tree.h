#pragma once
// The per-frame accessibility and test tree: every widget records its role,
// name, rectangle, state and action while it draws, so that a test (and later
// the platform's accessibility bridge) can find "the Play button" and activate
// it without matching pixels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::gui {

enum class Role : uint8_t {
  Button,
  Switch,
  Slider,
  ProgressBar,
  Label,
  Image,
  Badge,
  Card,
  Row,
  Heading,
  Link,
  TextField,
  Option,  // an entry of a list or combo popup
  Dialog,
  TextArea,  // a multi-line text field
  CheckBox,
  Section,   // a collapsing section's header; selected while open
  Grid,      // a table of rows and columns
};
std::string_view role_name(Role r);

// What activating the node does.
enum class Action : uint8_t { None, Click, Toggle, SetValue, Edit };

struct AccessRect {
  float left = 0, top = 0, right = 0, bottom = 0;
  float width() const { return right - left; }
  float height() const { return bottom - top; }
};

struct AccessNode {
  Role role = Role::Label;
  std::string name;
  std::string value;  // a slider's shown value, a switch's "on"/"off", a field's text
  std::string hover;  // the text a pointer resting on it shows
  AccessRect rect;
  uint32_t id = 0;  // the toolkit id; 0 for nodes that cannot be acted on
  bool enabled = true;
  bool focused = false;
  bool selected = false;
  Action action = Action::None;
};

// Two actionable widgets of one frame under one toolkit id. The toolkit gives
// a press to the first of them, so the second never acts: a button that does
// nothing when clicked.
struct IdClash {
  AccessNode first, second;  // in drawing order
};
// "button "Open folder" at (12, 40)-(110, 74) and button "Open folder" at ...".
std::string describe(const IdClash& clash);

// Where clashes are told. With none (a normal build) no frame is checked;
// the launcher's test programs set one that fails the test drawing the frame.
using ClashHandler = void (*)(const IdClash&);
void set_clash_handler(ClashHandler handler);
ClashHandler clash_handler();

// The clashes among `nodes`: every later node paired with the first of its id.
void find_clashes(const std::vector<AccessNode>& nodes, std::vector<IdClash>& out);

class AccessTree {
 public:
  void begin_frame();
  // Ends a frame: what was recorded becomes the tree on screen. While a clash
  // handler is set, the frame's clashes are found and told.
  void end_frame();
  void add(AccessNode node) { building_.push_back(std::move(node)); }
  // Gives the latest node recorded at `rect` with `id` its hover text.
  void set_hover(uint32_t id, const AccessRect& rect, std::string text);

  // The tree of the last finished frame (the one on screen).
  const std::vector<AccessNode>& nodes() const { return last_; }
  // The tree of the frame being drawn.
  const std::vector<AccessNode>& building() const { return building_; }
  const AccessNode* find(Role role, std::string_view name) const;
  // The clashes of the last finished frame; empty while no handler is set.
  const std::vector<IdClash>& clashes() const { return clashes_; }

  // Asks the node with `id` to perform its action on the next frame, as if
  // the user had clicked it. A disabled node never takes a request.
  void request(uint32_t id) { pending_ = id; }
  bool request_for(const AccessNode& n);  // request by node; false when it cannot act
  bool has_request() const { return pending_.has_value(); }
  // Whether a request for `id` waits to be taken, this frame or the next.
  bool requested(uint32_t id) const { return (pending_ && *pending_ == id) || (current_ && *current_ == id); }
  // True once for the widget the pending request names; clears it.
  bool take_request(uint32_t id);

 private:
  std::vector<AccessNode> building_, last_;
  std::vector<IdClash> clashes_;
  std::vector<uint32_t> clashing_, clashing_before_;  // ids clashing in this frame and the one before
  std::optional<uint32_t> pending_, current_;
};

}  // namespace tarnwick::gui
