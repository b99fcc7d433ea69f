#include "tarnwick/gui/access_tree.h"

#include <array>

namespace tarnwick::gui {

std::string_view role_name(Role r) {
  static constexpr std::array<std::string_view, 18> kNames = {
      "button", "switch", "slider", "progress bar", "label", "image",  "badge",
      "card",   "row",    "heading", "link",        "text field", "option", "dialog",
      "text area", "check box", "section", "grid"};
  return kNames[static_cast<size_t>(r)];
}

void AccessTree::begin_frame() {
  building_.clear();
  // A request lives for exactly one frame: the one after it was made.
  current_ = pending_;
  pending_.reset();
}

void AccessTree::end_frame() { last_.swap(building_); }

const AccessNode* AccessTree::find(Role role, std::string_view name) const {
  for (const auto& n : last_)
    if (n.role == role && n.name == name) return &n;
  return nullptr;
}

void AccessTree::set_hover(uint32_t id, const AccessRect& rect, std::string text) {
  for (auto n = building_.rbegin(); n != building_.rend(); ++n)
    if (n->id == id && n->rect.left == rect.left && n->rect.top == rect.top && n->rect.right == rect.right &&
        n->rect.bottom == rect.bottom) {
      n->hover = std::move(text);
      return;
    }
}

bool AccessTree::request_for(const AccessNode& n) {
  if (!n.enabled || n.id == 0 || n.action == Action::None) return false;
  request(n.id);
  return true;
}

bool AccessTree::take_request(uint32_t id) {
  if (!current_ || *current_ != id) return false;
  current_.reset();
  return true;
}

}  // namespace tarnwick::gui
