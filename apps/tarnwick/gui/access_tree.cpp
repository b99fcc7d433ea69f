/*
 * Gathers the nodes widgets record while they draw and swaps them in as the readable tree when the
 * frame ends. Requests run the other way: one waits in pending_, becomes current_ at the next
 * begin_frame, and lapses at the one after if no widget took it. Ending a frame also looks for
 * shared ids, but only while a clash handler is set.
 */
#include "tarnwick/gui/access_tree.h"

#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

namespace tarnwick::gui {

std::string_view role_name(Role r) {
  // Indexed by the enum's value, so order and count must follow Role.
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

namespace {

std::atomic<ClashHandler> g_clash_handler{nullptr};

std::string describe(const AccessNode& n) {
  return fmt::format("{} \"{}\" at ({:g}, {:g})-({:g}, {:g})", role_name(n.role), n.name, n.rect.left, n.rect.top,
                     n.rect.right, n.rect.bottom);
}

}  // namespace

std::string describe(const IdClash& clash) {
  return fmt::format("two widgets share the toolkit id {:#010x}, so the second never takes a click: {} and {}",
                     clash.first.id, describe(clash.first), describe(clash.second));
}

void set_clash_handler(ClashHandler handler) { g_clash_handler.store(handler); }
ClashHandler clash_handler() { return g_clash_handler.load(std::memory_order_relaxed); }

void find_clashes(const std::vector<AccessNode>& nodes, std::vector<IdClash>& out) {
  // Node positions by id, then in drawing order: a run of one id is a clash.
  thread_local std::vector<std::pair<uint32_t, uint32_t>> order;
  order.clear();
  for (size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].id != 0) order.emplace_back(nodes[i].id, uint32_t(i));
  std::sort(order.begin(), order.end());
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i].first != order[i - 1].first) continue;
    // Goes back to the start of the run: id 7 at nodes 2, 5 and 9 gives the pairs (2, 5) and (2,
    // 9).
    size_t first = i - 1;
    while (first > 0 && order[first - 1].first == order[i].first) --first;
    out.push_back({nodes[order[first].second], nodes[order[i].second]});
  }
}

void AccessTree::end_frame() {
  // building_ now holds the older tree until begin_frame clears it, so that call must come before
  // the next add.
  last_.swap(building_);
  clashes_.clear();
  const ClashHandler handler = clash_handler();
  if (!handler) return;
  find_clashes(last_, clashes_);
  // A clash is told on the frame it begins, not again on every frame it lasts.
  clashing_before_.swap(clashing_);
  clashing_.clear();
  for (const IdClash& c : clashes_) {
    // Three widgets under one id make two clashes, but the handler hears only the first pair.
    if (std::ranges::find(clashing_, c.first.id) != clashing_.end()) continue;
    clashing_.push_back(c.first.id);
    if (std::ranges::find(clashing_before_, c.first.id) == clashing_before_.end()) handler(c);
  }
}

const AccessNode* AccessTree::find(Role role, std::string_view name) const {
  for (const auto& n : last_)
    if (n.role == role && n.name == name) return &n;
  return nullptr;
}

void AccessTree::set_hover(uint32_t id, const AccessRect& rect, std::string text) {
  // Searched from the back to reach the latest match; the rectangle must equal the recorded one
  // exactly, otherwise the text is dropped.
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
  // Cleared on taking, so a second widget asking with the same id in this frame gets false.
  current_.reset();
  return true;
}

}  // namespace tarnwick::gui
