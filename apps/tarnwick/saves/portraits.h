#pragma once
// The launcher's built-in character portraits, by key, and the guess of one
// from a text (a unit's or a profile's name).

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct PortraitRow {
  std::string_view key;           // lower case
  std::string_view display_name;  // the key capitalised
  std::array<std::string_view, 2> keywords;  // the key, the name in katakana
};

// In table order, which is the order guesses are tried in.
extern const std::array<PortraitRow, 5> kPortraits;

// The key of the first portrait one of whose keywords the lower-cased text
// contains (full Unicode lower-casing).
std::optional<std::string> portrait_for_name(std::string_view text);

}  // namespace tarnwick
