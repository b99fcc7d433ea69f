#pragma once
// Atmosphere cheat text: head lines [Name] or {Master} followed by lines of
// 32-bit hexadecimal code words.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick {

struct CheatCode {
  std::string name;  // trimmed text between the brackets or braces
  std::vector<uint32_t> words;
  bool master = false;  // a {braced} head line
  bool operator==(const CheatCode&) const = default;
};

struct CheatFile {
  std::string name;  // file name with extension
  std::filesystem::path path;
  std::vector<CheatCode> codes;  // empty when parsing failed
  std::optional<std::string> error;
};

// The codes of one file in file order, or the first error's text
// ("line {}: code before any [name]", "line {}: {} is not a hex word").
std::variant<std::vector<CheatCode>, std::string> parse_cheat_codes(std::string_view text);

// Unicode White_Space: U+0009-000D, 0020, 0085, 00A0, 1680, 2000-200A,
// 2028, 2029, 202F, 205F, 3000 (not the separators U+001C-001F).
std::string_view trim_white_space(std::string_view text);
// The pieces of `text` between runs of White_Space, none of them empty.
std::vector<std::string_view> split_white_space(std::string_view text);
// `text` without any White_Space.
std::string remove_white_space(std::string_view text);

}  // namespace tarnwick
