#pragma once
// The entries of the settings combo's popup: a value that is not one of the
// options is shown first, marked, above a separator; picking an entry stores
// its text.

#include <span>
#include <string>
#include <string_view>

#include "tarnwick/widgets/ui.h"

namespace tarnwick {

// Draws inside an open combo popup; the response is marked changed when
// `current` took another option's text.
ui::Response option_list(std::string& current, std::span<const std::string_view> options);
// The combo box around it is option_combo (option_rows.h).

}  // namespace tarnwick
