#pragma once
// A collapsing section: a header line that opens and closes the body under
// it. Its open state is kept by the toolkit per identity, so two sections
// with the same header text stay apart; the default applies the first time
// the identity is seen. A Section node in the access tree, selected while open.

#include <functional>
#include <string_view>

#include "tarnwick/widgets/ui.h"

namespace tarnwick::ui {

struct CollapsingOptions {
  ImGuiID identity = 0;  // 0: made from the header text
  bool default_open = false;
  LabelStyle header;  // the header text's look
};

// Draws the header and, while open, `body` indented under it; gives whether
// it was open.
bool collapsing_section(const Palette& p, std::string_view header, const CollapsingOptions& options,
                        const std::function<void()>& body);

// An identity made from a pair, for sections keyed by (table, entry).
ImGuiID pair_identity(std::string_view first, std::string_view second);

}  // namespace tarnwick::ui
