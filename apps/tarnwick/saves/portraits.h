#pragma once
// The launcher's built-in character portraits, by key, and the guess of one
// from a text (a unit's or a profile's name).

#include <array>
#include <map>
#include <cstdint>
#include <optional>
#include <span>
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

struct Portrait {
  std::string_view key;
  std::string_view display_name;
  std::span<const uint8_t> png;  // 80 x 80, 8-bit RGBA, drawn at build time
};
// The portrait whose key equals `text` under ASCII case folding (same length), or none.
std::optional<Portrait> match_portrait(std::string_view text);

struct ProfileCard;
// The profile's choice when it names a portrait, else the guess from its
// slots' character, else from its name.
std::optional<std::string> portrait_for_profile(const std::map<std::string, std::string, std::less<>>& choices,
                                                const ProfileCard& card);

}  // namespace tarnwick
