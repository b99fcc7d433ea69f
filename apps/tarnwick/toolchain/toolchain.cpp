/*
 * Reads dotted version numbers, finds one in a line of tool output, puts versions and installs in
 * order, and picks folders named after a version. It all rests on parse_tool_version, whose
 * refusal makes version_token try the next word, sends an install to the bottom of the order and
 * leaves a folder out. The two collectors share as_version_folder, differ in the name prefix they
 * ask for, and return at most one folder per call.
 */
#include "tarnwick/toolchain/toolchain.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/data/tree_copy.h"

namespace tarnwick {

namespace fs = std::filesystem;

// --- Tool versions ----------------------------------------------------------

std::optional<std::vector<uint32_t>> parse_tool_version(std::string_view text) {
  std::vector<uint32_t> numbers;
  for (;;) {
    const size_t dot = text.find('.');
    // Without a further dot the count is npos, and substr takes all that is left as the last
    // piece.
    std::string_view piece = text.substr(0, dot);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    // all_of is true for an empty range, so the empty check is what refuses "3..5" or a lone "+".
    // The digit check comes first because from_chars would stop quietly at the "-" of "25-rc1".
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;  // overflow
    numbers.push_back(n);
    if (dot == std::string_view::npos) return numbers;
    // After "3." nothing is left, and the next round refuses the empty piece.
    text.remove_prefix(dot + 1);
  }
}

// Returns the first word that, once trimmed, reads as two or more numbers. In "tool v3.4, built"
// the word "tool" leaves nothing, and "v3.4," loses its comma and its "v" to become "3.4".
std::optional<std::string> version_token(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !blank(line[j])) ++j;
    std::string_view word = line.substr(i, j - i);
    i = j;
    if (word.empty()) continue;
    while (word.ends_with(',')) word.remove_suffix(1);
    while (word.starts_with('v')) word.remove_prefix(1);
    size_t k = 0;
    while (k < word.size() && ((word[k] >= '0' && word[k] <= '9') || word[k] == '.')) ++k;
    // Cuts at the first character that is neither digit nor dot: "3.25-rc1" becomes "3.25", while
    // "(3.29.2)" becomes empty and is passed over.
    word = word.substr(0, k);
    while (word.ends_with('.')) word.remove_suffix(1);
    // Returns the text and not the numbers, so a zero in front, as in "2.16.01", is kept.
    if (auto v = parse_tool_version(word); v && v->size() >= 2) return std::string(word);
  }
  return std::nullopt;
}

std::strong_ordering compare_tool_versions(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

std::strong_ordering compare_tool_installs(std::string_view version_a, const fs::path& folder_a,
                                           std::string_view version_b, const fs::path& folder_b) {
  // No version reads as the empty list, which is below every parsed one.
  const auto a = parse_tool_version(version_a).value_or(std::vector<uint32_t>{});
  const auto b = parse_tool_version(version_b).value_or(std::vector<uint32_t>{});
  if (auto by_numbers = compare_tool_versions(a, b); by_numbers != 0) return by_numbers;
  // Reached when the numbers tie, as for "17.9.1" and "17.09.1", or when neither text parses. The
  // folder comes last, so two installs are equal only if version text and folder both match.
  if (auto by_text = version_a <=> version_b; by_text != 0) return by_text;
  return folder_a <=> folder_b;
}

namespace {

std::optional<VersionFolder> as_version_folder(const std::filesystem::directory_entry& e, std::string_view prefix) {
  if (!is_folder(e)) return std::nullopt;
  std::string name = name_text(e);
  // Looks at the name before parsing it: with the prefix "10.", a folder "8.1" is dropped although
  // it is a valid version.
  if (!name.starts_with(prefix)) return std::nullopt;
  auto version = parse_tool_version(name);
  if (!version) return std::nullopt;
  // The name is kept beside the numbers because they cannot give it back: "14.09" and "14.9" both
  // parse to 14 and 9.
  return VersionFolder{std::move(*version), std::move(name)};
}

}  // namespace

std::optional<VersionFolder> collect_version_folders(FolderListing& listing) {
  return next_matching(listing, [](const std::filesystem::directory_entry& e) { return as_version_folder(e, ""); });
}

// The dot belongs to the prefix, so "10.0.22621.0" matches, but a folder named just "10" does not.
std::optional<VersionFolder> collect_sdk_version_folders(FolderListing& listing) {
  return next_matching(listing, [](const std::filesystem::directory_entry& e) { return as_version_folder(e, "10."); });
}

}  // namespace tarnwick
