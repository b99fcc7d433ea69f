/*
 * Turns the XML text of a cheat table into a tree of entries, or into a text that says why it was
 * refused. import_cheat_table parses and checks the document, then convert_entries and
 * parse_cheat_entry call each other down the nesting, one depth level per round, and a level too
 * deep fails the whole table. Script entries pass through reduce_script, which keeps the pattern
 * searches and only flags the rest. The views taken from nodes point into the parsed document, so
 * whatever stays in an entry is copied into strings.
 */
#include "tarnwick/cheats/cheat_table.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "tarnwick/cheats/cheat_text.h"

namespace tarnwick {

namespace {

// The text of the first child named `name`: its first node when that is
// character data, else empty.
std::string_view child_text(const pugi::xml_node& node, const char* name) {
  // A missing child is a null node in pugixml, and its first child is null again, so an absent
  // element and an empty one both end as empty text.
  const pugi::xml_node first = node.child(name).first_child();
  if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata) return {};
  return first.value();
}

// Only A to Z change; the bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// The names must match exactly, case included; anything else, such as "String", gives kNoValue.
uint8_t value_type_code(std::string_view type) {
  static constexpr std::pair<std::string_view, uint8_t> kTypes[] = {
      {"Byte", kTypeByte},   {"2 Bytes", kType2Bytes}, {"4 Bytes", kType4Bytes},
      {"8 Bytes", kType8Bytes}, {"Float", kTypeFloat}, {"Double", kTypeDouble},
  };
  for (const auto& [name, code] : kTypes)
    if (type == name) return code;
  return kNoValue;
}

// One pattern token: only '?' and '*' is any byte; else hex fitting a byte,
// after at most one '+'.
std::optional<std::optional<uint8_t>> pattern_token(std::string_view token) {
  if (!token.empty() && token.find_first_not_of("?*") == std::string_view::npos) {
    // Made in place: copying a disengaged optional<uint8_t> in trips gcc 12's maybe-uninitialized.
    return std::optional<std::optional<uint8_t>>(std::in_place, std::nullopt);
  }
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : token) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + unsigned(d);
    // Checked after each digit, so value cannot overflow however long the token is: "004F" passes
    // as 0x4F, "100" fails at its third digit.
    if (value > 0xFF) return std::nullopt;
  }
  return std::optional<uint8_t>(uint8_t(value));
}

std::optional<std::vector<std::optional<uint8_t>>> parse_pattern(std::string_view text) {
  const auto words = split_white_space(text);
  std::vector<std::string_view> tokens;
  if (words.size() > 1) {
    tokens = words;
  } else if (words.size() == 1) {
    for (size_t i = 0; i < words[0].size(); i += 2) tokens.push_back(words[0].substr(i, 2));
  }
  std::vector<std::optional<uint8_t>> pattern;
  for (const auto token : tokens) {
    const auto byte = pattern_token(token);
    if (!byte) return std::nullopt;
    pattern.push_back(*byte);
  }
  return pattern;
}

// Converts every CheatEntry child of the first CheatEntries below `parent`.
bool convert_entries(const pugi::xml_node& parent, int depth, std::vector<CeEntry>& out) {
  // Without a CheatEntries element the loop has nothing to visit and the result is true: an entry
  // without children is normal.
  for (const pugi::xml_node e : parent.child("CheatEntries").children("CheatEntry")) {
    auto entry = parse_cheat_entry(e, depth);
    if (!entry) return false;
    out.push_back(std::move(*entry));
  }
  return true;
}

}  // namespace

// Matches on a lower-case copy of each line, so symbols come out in lower case. A line that is not
// understood sets unsupported and the walk goes on, so later searches are still collected.
ScriptScans reduce_script(std::string_view script) {
  ScriptScans out;
  if (const size_t disable = script.find("[DISABLE]"); disable != std::string_view::npos)
    script = script.substr(0, disable);
  // Moving to size + 1 after the last line ends the loop, and a last line without a newline is
  // still read.
  for (size_t at = 0; at <= script.size();) {
    const size_t nl = script.find('\n', at);
    std::string_view line = script.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? script.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const size_t remark = line.find("//"); remark != std::string_view::npos) line = line.substr(0, remark);
    line = trim_white_space(line);
    if (line.empty()) continue;
    const std::string lower = ascii_lower(line);
    if (lower.starts_with("[enable]") || lower.starts_with('{') || lower.starts_with("registersymbol")) continue;
    std::string_view args;
    // The index of the pattern among the arguments: 1 for aobscan(name, pattern), 2 for
    // aobscanmodule(name, module, pattern), 3 for aobscanregion(name, start, stop, pattern).
    size_t pattern_piece = 1;
    bool region = false;
    if (lower.starts_with("aobscan(")) {
      args = std::string_view(lower).substr(8);
    } else if (lower.starts_with("aobscanmodule(") || lower.starts_with("aobscanregion(")) {
      args = std::string_view(lower).substr(14);
      pattern_piece = 2;
      region = lower.starts_with("aobscanregion(");
    } else {
      out.unsupported = true;
      continue;
    }
    while (args.ends_with(')')) args.remove_suffix(1);
    std::vector<std::string_view> pieces;
    // Empty pieces are kept, so that the positions pattern_piece counts on do not shift.
    for (size_t p = 0; p <= args.size();) {
      const size_t comma = args.find(',', p);
      pieces.push_back(trim_white_space(args.substr(p, comma == std::string_view::npos ? std::string_view::npos
                                                                                    : comma - p)));
      p = comma == std::string_view::npos ? args.size() + 1 : comma + 1;
    }
    if (region && pieces.size() >= 4) pattern_piece = 3;
    if (pieces.size() <= pattern_piece) {
      out.unsupported = true;
      continue;
    }
    auto pattern = parse_pattern(pieces[pattern_piece]);
    if (!pattern) {
      out.unsupported = true;
      continue;
    }
    out.scans.push_back({std::string(pieces[0]), std::move(*pattern)});
  }
  return out;
}

std::optional<CeEntry> parse_cheat_entry(const pugi::xml_node& node, int depth) {
  // Tested before any descent, which bounds the recursion: depth 256 is still taken, 257 is
  // refused.
  if (depth > kMaxEntryDepth) return std::nullopt;
  CeEntry e;
  const std::string_view type = child_text(node, "VariableType");
  if (type == "Auto Assembler Script") {
    auto reduced = reduce_script(child_text(node, "AssemblerScript"));
    e.scans = std::move(reduced.scans);
    e.unsupported_script = reduced.unsupported;
  }
  if (!convert_entries(node, depth + 1, e.children)) return std::nullopt;
  e.id = child_text(node, "ID");
  std::string_view description = trim_white_space(child_text(node, "Description"));
  while (description.starts_with('"')) description.remove_prefix(1);
  while (description.ends_with('"')) description.remove_suffix(1);
  e.description = description;
  e.address = trim_white_space(child_text(node, "Address"));
  e.value_type = value_type_code(trim_white_space(type));
  e.show_as_signed = trim_white_space(child_text(node, "ShowAsSigned")) == "1";
  e.group_header = trim_white_space(child_text(node, "GroupHeader")) == "1";
  return e;
}

std::variant<CeTable, std::string> import_cheat_table(std::string_view title, std::string_view text) {
  pugi::xml_document doc;
  // The declaration is kept as a node so that it can be refused: the reader
  // itself would skip it, and its entities are never ours to expand.
  const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata;
  // The encoding is fixed to UTF-8 instead of being detected, and parse_ws_pcdata keeps text that
  // is only white space.
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!parsed) return fmt::format("not a Cheat Engine table: {} at offset {}", parsed.description(), parsed.offset);
  for (const pugi::xml_node n : doc.children())
    if (n.type() == pugi::node_doctype)
      return fmt::format("not a Cheat Engine table: a document type declaration at offset {}", n.offset_debug());
  const pugi::xml_node root = doc.document_element();
  // A document without a root element has an empty name here and is refused the same way.
  if (std::string_view(root.name()) != "CheatTable") return std::string("not a Cheat Engine table (no <CheatTable>)");
  CeTable table{std::string(title), {}};
  if (!convert_entries(root, 1, table.entries))
    return fmt::format("not a Cheat Engine table: entries nest deeper than {}", kMaxEntryDepth);
  return table;
}

}  // namespace tarnwick
