#pragma once
// A check box with its label: a CheckBox node in the access tree, "on" or
// "off" as its value.

#include <string_view>

#include "tarnwick/widgets/ui.h"

namespace tarnwick::ui {

// Flips `on` when clicked and marks the response changed. A label may end in
// "##" and more to tell equal labels apart; that part is not shown. `name`
// names it in the access tree (the shown label when empty).
Response check_box(const Palette& p, bool& on, std::string_view label, std::string_view name = {});

}  // namespace tarnwick::ui
