/*
 * Reads and edits INI text line by line. The parsing functions return values; the editors take the
 * whole text and return a new one, leaving lines they do not concern in place, and writing files
 * is up to the caller. Sections and keys match without regard to ASCII case. The editors differ in
 * what they do with repeated keys and in where a new key goes, so they are not interchangeable.
 */
#include "tarnwick/engine/ini.h"

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"

namespace tarnwick {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A byte-order mark would hide the first header from every match below; the
// editors put it back in front of what they return.
std::string_view strip_bom(std::string_view text, std::string_view* bom = nullptr) {
  const bool has = text.starts_with(kBom);
  if (bom) *bom = has ? kBom : std::string_view();
  return has ? text.substr(kBom.size()) : text;
}

template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  // A newline ends a line rather than starting another: "a\n" is one line, and "a\n\nb" is three,
  // the middle one empty.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    start = end + 1;
  }
}

std::string_view trim(std::string_view s) { return qv::trim_whitespace(s); }

bool is_header(std::string_view trimmed) {
  // A lone "[" fails because its last character is not "]", so header_section can count on at
  // least two characters.
  return !trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']';
}

// The inner text of a header line, trimmed and lower-cased.
std::string header_section(std::string_view trimmed) {
  return qv::ascii_lowercase(trim(trimmed.substr(1, trimmed.size() - 2)));
}

// The trimmed key of a "key = value" line, or none without "=".
std::optional<std::string_view> line_key(std::string_view trimmed) {
  // A commented "#vsync = 1" has the key "#vsync", so it does not match "vsync" and stays as it
  // is.
  const size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim(trimmed.substr(0, eq));
}

std::string join_lines(std::string_view bom, const std::vector<std::string>& lines) {
  size_t size = bom.size();
  for (const auto& l : lines) size += l.size() + 1;
  std::string out;
  out.reserve(size);
  out += bom;
  // Each line ends in a plain newline, so CRLF text comes back with LF, and a last line without a
  // newline gains one.
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::optional<std::string> read_utf8(const std::filesystem::path& path) {
  auto text = qv::read_text_file(path);
  // Invalid UTF-8 is treated like an unreadable file: read_ini_file then gives an empty map and
  // read_ini_value none.
  if (!text || !qv::utf8_valid(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::vector<std::string> collect_lines(std::string_view text) {
  std::vector<std::string> lines;
  for_each_line(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

IniValues parse_ini(std::string_view text) {
  IniValues values;
  std::string section;
  for_each_line(strip_bom(text), [&](std::string_view line) {
    const std::string_view t = trim(line);
    // Only whole-line comments are skipped; a ';' after a value stays part of it here, whereas
    // read_ini_value cuts there.
    if (t.empty() || t.front() == '#' || t.front() == ';') return;
    if (is_header(t)) {
      section = header_section(t);
      return;
    }
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) return;
    // A key ahead of the first header gets an empty section, so "a = 1" is stored as ".a".
    std::string key = fmt::format("{}.{}", section, qv::ascii_lowercase(trim(t.substr(0, eq))));
    // Only the first "=" splits, so "a = b=c" gives "b=c". Of repeated keys the last one wins.
    values.insert_or_assign(std::move(key), std::string(trim(t.substr(eq + 1))));
  });
  return values;
}

IniValues read_ini_file(const std::filesystem::path& path) {
  auto text = read_utf8(path);
  return text ? parse_ini(*text) : IniValues{};
}

std::optional<std::string> read_ini_value(const std::filesystem::path& path, std::string_view section,
                                          std::string_view key) {
  auto text = read_utf8(path);
  if (!text) return std::nullopt;
  bool in_section = false;
  std::optional<std::string> found;
  for_each_line(strip_bom(*text), [&](std::string_view line) {
    // for_each_line can't be stopped early, so later lines are passed over here; the first match
    // wins, unlike in parse_ini.
    if (found) return;
    const std::string_view t = trim(line);
    if (t.starts_with('[')) {
      // An opening bracket is enough for a header here, and repeated brackets are stripped too, so
      // "[[Video]]" matches "Video".
      std::string_view inner = t;
      while (!inner.empty() && (inner.front() == '[' || inner.front() == ']')) inner.remove_prefix(1);
      while (!inner.empty() && (inner.back() == '[' || inner.back() == ']')) inner.remove_suffix(1);
      in_section = qv::equal_ignoring_ascii_case(inner, section);
      return;
    }
    if (!in_section) return;
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos || !qv::equal_ignoring_ascii_case(trim(t.substr(0, eq)), key)) return;
    std::string_view value = t.substr(eq + 1);
    // Without a ';' find gives npos and the whole value stays; "60 ; cap" becomes "60".
    value = value.substr(0, value.find(';'));
    found = std::string(trim(value));
  });
  return found;
}

std::string merge_ini_key(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view value) {
  std::string_view bom;
  std::vector<std::string> lines = collect_lines(strip_bom(text, &bom));
  const std::string wanted = qv::ascii_lowercase(section);
  std::string key_line = fmt::format("{} = {}", key, value);

  std::string current;
  // The first matching key in any section of that name is replaced, and later repeats stay. This
  // pass covers the whole text before anything is inserted, since a section may appear twice with
  // the key only in the second.
  for (auto& line : lines) {
    const std::string_view t = trim(line);
    if (is_header(t)) {
      current = header_section(t);
      continue;
    }
    if (current != wanted) continue;
    if (auto k = line_key(t); k && qv::equal_ignoring_ascii_case(*k, key)) {
      // key_line is moved from here, which is fine only because the function returns at once.
      line = std::move(key_line);
      return join_lines(bom, lines);
    }
  }

  const std::string header = fmt::format("[{}]", wanted);
  for (size_t i = 0; i < lines.size(); ++i)
    if (qv::equal_ignoring_ascii_case(trim(lines[i]), header)) {
      // The new key goes directly under the header, ahead of the section's other lines.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(key_line));
      return join_lines(bom, lines);
    }

  // Keeps one blank line before the new section, unless the text is empty or already ends in a
  // blank line. The header is written in lower case.
  if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
  lines.push_back(header);
  lines.push_back(std::move(key_line));
  return join_lines(bom, lines);
}

std::string set_ini_key(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
  std::string_view bom;
  const std::string header = fmt::format("[{}]", section);
  const std::string key_line = fmt::format("{} = {}", key, value);
  std::vector<std::string> out;
  bool in_section = false, written = false;
  for_each_line(strip_bom(text, &bom), [&](std::string_view line) {
    const std::string_view t = trim(line);
    if (is_header(t)) {
      // The section ends without the key, so the line goes in just before the next header.
      // `written` stays set, so a second section of the same name gets no copy.
      if (in_section && !written) {
        out.push_back(key_line);
        written = true;
      }
      in_section = qv::equal_ignoring_ascii_case(t, header);
      out.emplace_back(line);
      return;
    }
    if (in_section) {
      const size_t eq = t.find('=');
      // A line without "=" counts as a key as a whole, so a bare "vsync" is replaced as well.
      const std::string_view candidate = trim(eq == std::string_view::npos ? t : t.substr(0, eq));
      if (qv::equal_ignoring_ascii_case(candidate, key)) {
        if (!written) out.push_back(key_line);
        written = true;  // later lines of the key go
        return;
      }
    }
    out.emplace_back(line);
  });
  if (!written) {
    // If the text ended inside the section, the key just follows; otherwise the section is added
    // first, with its name spelled as given.
    if (!in_section) out.push_back(header);
    out.push_back(key_line);
  }
  return join_lines(bom, out);
}

std::string remove_ini_key(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view value) {
  std::string_view bom;
  const std::string wanted = qv::ascii_lowercase(section);
  std::vector<std::string> out;
  std::string current;
  for_each_line(strip_bom(text, &bom), [&](std::string_view line) {
    const std::string_view t = trim(line);
    if (is_header(t)) {
      current = header_section(t);
    } else if (current == wanted) {
      const size_t eq = t.find('=');
      // Both key and value have to match, and the value exactly: removing "1" leaves "vsync = 0"
      // alone. Each matching line goes, in every section of that name.
      if (eq != std::string_view::npos && qv::equal_ignoring_ascii_case(trim(t.substr(0, eq)), key) &&
          trim(t.substr(eq + 1)) == value)
        return;
    }
    out.emplace_back(line);
  });
  if (out.empty()) return std::string(bom);
  return join_lines(bom, out);
}

}  // namespace tarnwick
