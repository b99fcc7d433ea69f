#pragma once
// The one model of the engine's ini text (ravk.ini, controls.ini): a flat map
// of values, two readers on the same line rules, and two one-key editors that
// leave every other line as it was. Nothing here writes a file.
//
// A leading byte-order mark is no part of the first line for matching, and the
// editors keep it at the front of their output.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnwick {

// "{section}.{key}", both ASCII-lower-cased (keys before any header have an
// empty section) -> the trimmed value, case kept. The last occurrence wins.
using IniValues = std::unordered_map<std::string, std::string>;

// Lines split at line feeds, a carriage return just before one dropped; a
// final line break adds no empty line and an empty text gives none.
std::vector<std::string> collect_lines(std::string_view text);

IniValues parse_ini(std::string_view text);
// parse_ini of the file; empty when it is missing, unreadable or not UTF-8.
IniValues read_ini_file(const std::filesystem::path& path);
// The first value of `key` in `section` (headers need no closing bracket,
// a value is cut at its first ';'); none when absent or unreadable.
std::optional<std::string> read_ini_value(const std::filesystem::path& path, std::string_view section,
                                          std::string_view key);

// The engine settings writer's editor: replaces the first line of the key in
// any occurrence of the section, else adds the key at the top of the section,
// else appends the section after a blank line.
std::string merge_ini_key(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view value);
// The stamps' and the repair task's editor: replaces the first line of the key
// (a bare key without "=" included) and drops its later lines in matching
// sections, else adds it at the end of the section's first occurrence, else
// appends the section directly.
std::string set_ini_key(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value);

// Drops the lines of `key` in `section` (matched as merge_ini_key matches)
// whose value is exactly `value`: a key the launcher wrote and stopped
// producing goes, one the game or the user changed stays.
std::string remove_ini_key(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view value);

}  // namespace tarnwick
