/*
 * Reads cheat code text into named lists of 32-bit words and supplies the white space helpers used
 * for that. The helpers all rest on walk_pieces, which decodes UTF-8 and hands out the runs
 * between white space as views into the caller's text. parse_cheat_codes goes line by line: a head
 * line opens a code, the word lines after it fill the code opened last, and the first bad line
 * ends the parse with its number.
 */
#include "tarnwick/cheats/cheat_text.h"

#include <fmt/format.h>

#include "qv-core/utf8.h"

namespace tarnwick {

namespace {

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `at` and its length in bytes; an ill-formed byte counts
// as one byte that is no white space.
std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t at) {
  // White space has to be judged by code point and not by byte: U+0085 is C2 85 in UTF-8, and the
  // byte 85 also occurs inside other characters.
  const size_t n = qv::utf8_sequence_length(text.substr(at));
  if (n == 0) return {0xFFFD, 1};
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  switch (n) {
    case 1: return {b(0), 1};
    // For C2 A0 this is 2 << 6 | 0x20 = 0xA0, the no-break space.
    case 2: return {char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F), 2};
    case 3: return {char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
    default:
      return {char32_t(b(0) & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F),
              4};
  }
}

// start is npos while no piece is open, so a run of several white space characters ends one piece
// and yields no empty ones.
template <typename Piece>
void walk_pieces(std::string_view text, Piece&& piece) {
  size_t start = std::string_view::npos;
  for (size_t at = 0; at < text.size();) {
    const auto [cp, n] = code_point_at(text, at);
    if (white_space(cp)) {
      if (start != std::string_view::npos) piece(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += n;
  }
  if (start != std::string_view::npos) piece(text.substr(start));
}

// A code word: hexadecimal digits after at most one '+', fitting 32 bits.
std::optional<uint32_t> hex_word(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  // 64 bits wide so that a ninth significant digit shows as a value above 0xFFFFFFFF instead of
  // wrapping. Leading zeros do not count against the limit.
  uint64_t value = 0;
  for (const char c : token) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value << 4 | uint64_t(digit);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return uint32_t(value);
}

}  // namespace

// Spans from the start of the first piece to the end of the last, so white space inside the text
// stays.
std::string_view trim_white_space(std::string_view text) {
  size_t begin = std::string_view::npos, end = 0;
  walk_pieces(text, [&](std::string_view piece) {
    if (begin == std::string_view::npos) begin = size_t(piece.data() - text.data());
    end = size_t(piece.data() - text.data()) + piece.size();
  });
  return begin == std::string_view::npos ? std::string_view() : text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  walk_pieces(text, [&](std::string_view piece) { out.push_back(piece); });
  return out;
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  walk_pieces(text, [&](std::string_view piece) { out += piece; });
  return out;
}

std::variant<std::vector<CheatCode>, std::string> parse_cheat_codes(std::string_view text) {
  std::vector<CheatCode> codes;
  size_t line_number = 0;
  for (size_t at = 0; at <= text.size();) {
    const size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // Blank lines and remarks count too, so the number matches what an editor shows.
    ++line_number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.empty() || line.starts_with("//") || line.starts_with('#')) continue;
    const bool bracket = line.size() >= 2 && line.front() == '[' && line.back() == ']';
    const bool brace = line.size() >= 2 && line.front() == '{' && line.back() == '}';
    if (bracket || brace) {
      // A name may be empty: "[]" opens a code like any other head line.
      codes.push_back({std::string(trim_white_space(line.substr(1, line.size() - 2))), {}, brace});
      continue;
    }
    if (codes.empty()) return fmt::format("line {}: code before any [name]", line_number);
    for (const std::string_view token : split_white_space(line)) {
      const auto word = hex_word(token);
      if (!word) return fmt::format("line {}: {} is not a hex word", line_number, token);
      codes.back().words.push_back(*word);
    }
  }
  // Done last, since a code's words follow its head line. Heads used as mere captions go, while a
  // master code stays even without words.
  std::erase_if(codes, [](const CheatCode& c) { return c.words.empty() && !c.master; });
  return codes;
}

}  // namespace tarnwick
