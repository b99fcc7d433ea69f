/*
 * Turns pchtxt text into a list of byte writes for main, refusing the whole text at the first
 * problem. parse_pchtxt checks the encoding, then feeds trimmed lines one at a time to a Reader,
 * whose flags carry the required order between lines: build ID first, then flags, then patch
 * records. An enabled patch line becomes one PatchWrite whose offset already includes the shift.
 * Only after the last line are the build ID compared with main's and the writes tested for
 * overlaps, so a syntax error is reported before a mismatch.
 */
#include "tarnwick/mods/pchtxt.h"

#include <algorithm>
#include <limits>

#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "tarnwick/mods/words.h"

namespace tarnwick {

namespace {

constexpr uint64_t kNsoHeaderEnd = 0x100;

int hex_value(char c) { return hex_digit_value(c); }

// An empty view is refused first, because all_of is true for no characters; a bare "0x" therefore
// counts as no number.
bool all_hex(std::string_view s) { return !s.empty() && std::ranges::all_of(s, [](char c) { return hex_value(c) >= 0; }); }

// Callers must have passed all_hex first, since a negative digit value would corrupt the result.
// The top four bits are tested before each shift, so leading zeros cost nothing:
// 0x10000000000000000 is refused at its 17th digit, when v is already 0x1000000000000000.
std::optional<uint64_t> parse_hex_u64(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    if (v >> 60) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(hex_value(c));
  }
  return v;
}

qv::Result<int64_t> parse_offset_shift(std::string_view word) {
  std::string_view s = qv::trim_whitespace(word);
  // The sign comes before the prefix, and the digits are hexadecimal with or without one: "-0x10"
  // gives -16 and "10" gives 16.
  const bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
  const auto value = all_hex(s) ? parse_hex_u64(s) : std::nullopt;
  // Holding the magnitude to the int64_t maximum means the negation below cannot overflow;
  // -0x8000000000000000 is therefore refused although int64_t can hold it.
  if (!value || *value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return qv::fail("'{}' is not a hexadecimal offset shift", word);
  const auto v = static_cast<int64_t>(*value);
  return negative ? -v : v;
}

// The bytes of a string value, `s` starting after its opening quote.
qv::Result<qv::Bytes> parse_string_value(std::string_view s) {
  qv::Bytes out;
  size_t i = 0;
  // Takes a whole UTF-8 sequence, so an error message can quote a complete character. The minimum
  // of one byte guarantees that the loop advances.
  auto next_char = [&](size_t at) { return s.substr(at, std::max<size_t>(1, qv::utf8_sequence_length(s.substr(at)))); };
  for (;;) {
    if (i >= s.size()) return qv::fail("the string value has no closing quote");
    const std::string_view c = next_char(i);
    i += c.size();
    if (c == "\"") break;
    if (static_cast<uint8_t>(c[0]) >= 0x80) return qv::fail("'{}' is not an ASCII byte", c);
    if (c != "\\") {
      out.push_back(static_cast<uint8_t>(c[0]));
      continue;
    }
    if (i >= s.size()) return qv::fail("a backslash at the end of a string");
    const std::string_view e = next_char(i);
    i += e.size();
    // Each escape stands for one byte, and \0 does not start an octal number: \012 yields 00 31
    // 32.
    static constexpr std::pair<char, uint8_t> kEscapes[] = {
        {'"', 0x22}, {'0', 0x00}, {'\\', 0x5C}, {'n', 0x0A}, {'r', 0x0D}, {'t', 0x09}};
    const auto* plain = e.size() == 1 ? std::ranges::find(kEscapes, e[0], &std::pair<char, uint8_t>::first)
                                      : std::end(kEscapes);
    if (plain != std::end(kEscapes)) {
      out.push_back(plain->second);
    } else if (e == "x") {
      if (i >= s.size()) return qv::fail("\\x needs two hex digits");
      const std::string_view first = next_char(i);
      // Both digits are read as whole characters, so a string that closes too early, as in \x4",
      // takes the quote as its second digit and is refused by parse_hex_byte.
      if (i + first.size() >= s.size()) return qv::fail("\\x needs two hex digits");
      const std::string_view second = next_char(i + first.size());
      const std::string two = std::string(first).append(second);
      i += two.size();
      out.push_back(QV_TRY(parse_hex_byte(two)));
    } else {
      return qv::fail("unsupported string escape \\{}", e);
    }
  }
  if (!qv::trim_whitespace(s.substr(i)).empty()) return qv::fail("unexpected text after the closing quote");
  return out;
}

// Adapts the void steps to the answer of Reader::line: success means read on, and an error passes
// through. Only @stop gives false.
qv::Result<bool> go_on(qv::Result<void> step) {
  if (!step) return std::unexpected(std::move(step.error()));
  return true;
}

struct Reader {
  explicit Reader(std::optional<uint64_t> size) : main_size(size) {}

  // Empty when main's size is unknown; the end of a write is then not tested.
  std::optional<uint64_t> main_size;
  bool header_seen = false;
  bool patch_seen = false;
  bool lines_enabled = true;
  // Sum of the offset_shift flags, fixed once the first patch line is accepted.
  int64_t shift = 0;
  std::string nsobid;
  std::vector<PatchWrite> writes;

  qv::Result<void> at(size_t line, std::string_view message) {
    return std::unexpected(qv::Error(line_error(line, message)));
  }

  qv::Result<void> build_id_line(size_t line, std::string_view rest) {
    if (header_seen || patch_seen) return at(line, "@nsobid must be the first directive and appear once");
    std::string id = qv::ascii_uppercase(qv::trim_whitespace(rest));
    if ((id.size() != 32 && id.size() != 40) || !all_hex(id)) return at(line, "@nsobid needs 32 or 40 hexadecimal digits");
    nsobid = std::move(id);
    header_seen = true;
    return {};
  }

  qv::Result<void> flag_line(size_t line, std::string_view rest) {
    if (!header_seen) return at(line, "the first directive must be @nsobid-<build id>");
    // One shift thus holds for all patch lines, whatever their place in the file.
    if (patch_seen) return at(line, "@flag must come before the first patch record");
    const auto words = split_words(rest);
    if (words.empty()) return at(line, "@flag needs a name");
    if (words[0] == "offset_shift") {
      if (words.size() == 1) return at(line, "offset_shift needs a value");
      if (words.size() > 2) return at(line, "offset_shift takes one value");
      const int64_t value = QV_TRY(parse_offset_shift(words[1]));
      // Repeated shifts add up: 0x100 followed by -0x40 leaves 0xC0. The builtin reports overflow
      // where plain signed addition would be undefined.
      if (__builtin_add_overflow(shift, value, &shift)) return qv::fail("the offset shift overflows");
      return {};
    }
    if (words[0] == "print_values") return {};
    return at(line, fmt::format("unsupported @flag {}", words[0]));
  }

  qv::Result<void> patch_line(size_t line, std::string_view text) {
    if (!header_seen) return at(line, "the first directive must be @nsobid-<build id>");
    const size_t word_end = first_whitespace(text);
    if (word_end == std::string_view::npos) return at(line, "a patch line needs an offset and bytes");
    const std::string_view word = text.substr(0, word_end);
    std::string_view digits = word;
    if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
    if (!all_hex(digits)) return qv::fail("'{}' is not a hexadecimal offset", word);
    const auto value = parse_hex_u64(digits);
    if (!value) return qv::fail("'{}' is too large for an offset", word);
    // The offset word reads as a signed 64-bit number: 0x8000000000000000 and
    // above are negative, and refused unless a shift brings them back.
    int64_t offset = 0;
    // With a shift of 0x200, the word 0xFFFFFFFFFFFFFFF0 reads as -0x10 and lands at 0x1F0, while
    // 0x10 lands at 0x210.
    if (__builtin_add_overflow(static_cast<int64_t>(*value), shift, &offset)) return at(line, "the offset shift overflows");
    if (offset < 0) return at(line, "the offset shift makes the offset negative");

    const std::string_view rest = qv::trim_whitespace(text.substr(word_end));
    qv::Bytes bytes;
    if (rest.starts_with('"')) {
      auto parsed = parse_string_value(rest.substr(1));
      if (!parsed) return at(line, parsed.error().message());
      bytes = std::move(*parsed);
    } else {
      // A word is one byte or several run together ("1F2003D5"), two digits each.
      for (std::string_view b : split_words(rest)) {
        const bool digits = std::all_of(b.begin(), b.end(), [](char c) { return hex_value(c) >= 0; });
        if (b.empty() || b.size() % 2 != 0 || !digits)
          return at(line, fmt::format("'{}' is not a two-digit hexadecimal byte", b));
        for (size_t i = 0; i < b.size(); i += 2)
          bytes.push_back(static_cast<uint8_t>(hex_value(b[i]) * 16 + hex_value(b[i + 1])));
      }
    }
    if (bytes.empty()) return at(line, "the patch line has no bytes");
    // Set even while lines are disabled: such a line is still parsed, closes the section for flags
    // and counts as a record, but skips the range tests below.
    patch_seen = true;
    if (!lines_enabled) return {};
    const auto start = static_cast<uint64_t>(offset);
    if (start < kNsoHeaderEnd) return at(line, fmt::format("offset 0x{:X} writes into the NSO header; offsets start at 0x100", start));
    uint64_t end = 0;
    // end is exclusive, so a write may finish exactly at main's last byte: with a size of 0x2000,
    // four bytes at 0x1FFC pass and five do not.
    if (__builtin_add_overflow(start, bytes.size(), &end)) return at(line, "the range overflows");
    if (main_size && end > *main_size)
      return at(line, fmt::format("0x{:X}-0x{:X} is past the end of main ({} bytes)", start, end, *main_size));
    writes.push_back({std::move(bytes), start});
    return {};
  }

  // One trimmed line; false at @stop.
  qv::Result<bool> line(size_t index, std::string_view t) {
    if (t.empty() || t.starts_with("//") || t.starts_with('#') || t.starts_with(';')) return true;
    if (t.starts_with("@nsobid-")) return go_on(build_id_line(index, t.substr(8)));
    if (t.starts_with("@flag")) return go_on(flag_line(index, t.substr(5)));
    if (t == "@stop") return false;
    if (t == "@enabled" || t == "@disabled") {
      if (!header_seen) return go_on(at(index, "the first directive must be @nsobid-<build id>"));
      lines_enabled = t == "@enabled";
      return true;
    }
    if (t.starts_with('@')) return go_on(at(index, fmt::format("unsupported directive {}", t)));
    return go_on(patch_line(index, t));
  }
};

}  // namespace

std::string line_error(size_t index, std::string_view message) { return fmt::format("line {}: {}", index + 1, message); }

qv::Result<uint8_t> parse_hex_byte(std::string_view two_chars) {
  if (two_chars.size() != 2 || hex_value(two_chars[0]) < 0 || hex_value(two_chars[1]) < 0)
    return qv::fail("'{}' is not a two-digit hexadecimal byte", two_chars);
  return static_cast<uint8_t>(hex_value(two_chars[0]) * 16 + hex_value(two_chars[1]));
}

qv::Result<PchtxtPatch> parse_pchtxt(std::string_view bytes, const std::optional<std::string>& main_build_id,
                                     std::optional<uint64_t> main_size) {
  if (!qv::utf8_valid(bytes)) return qv::fail("the pchtxt is not UTF-8 text");
  Reader r(main_size);
  size_t index = 0;
  // The <= gives an empty text, or one ending in a newline, a last empty line, which is skipped.
  // Without a newline ahead, end becomes the size and pos passes it, ending the loop.
  for (size_t pos = 0; pos <= bytes.size(); ++index) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    if (!QV_TRY(r.line(index, qv::trim_whitespace(bytes.substr(pos, end - pos))))) break;
    pos = end + 1;
  }
  if (!r.header_seen) return qv::fail("the first directive must be @nsobid-<build id>");
  if (!main_build_id) return qv::fail("main's build ID is not available, so the patch cannot be checked");
  if (!build_id_matches(r.nsobid, *main_build_id))
    return qv::fail("the patch targets build {} but this main is {}", r.nsobid, *main_build_id);
  // Tests for records, not writes: a file whose patch lines are all disabled is accepted with an
  // empty list.
  if (!r.patch_seen) return qv::fail("the pchtxt has no patch records");
  if (!r.writes.empty()) QV_TRY(check_write_overlaps(r.writes));
  return PchtxtPatch{std::move(r.writes), std::move(r.nsobid)};
}

}  // namespace tarnwick
