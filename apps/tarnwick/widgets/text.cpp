/*
 * Formats numbers with separators and turns mangled symbol names into readable ones. demangle_text
 * cuts a line at its spaces and passes each word that starts with "_Z" to demangle_symbol, which
 * collects the name's parts and joins them with "::". Length-prefixed parts are read by
 * read_counted_str, which moves the caller's cursor along. No state is kept between calls.
 */
#include "tarnwick/widgets/text.h"

#include <vector>

namespace tarnwick {

std::string format_thousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // For 1234567 the remaining digits are a multiple of three at i = 1 (6 left) and i = 4 (3
    // left), giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::optional<std::string> read_counted_str(std::string_view text, size_t& cursor) {
  // On failure the cursor may already stand past the digits, so a caller should give up and not
  // read on from it.
  size_t start = cursor;
  uint64_t count = 0;
  while (cursor < text.size() && is_digit(text[cursor])) {
    uint64_t d = uint64_t(text[cursor] - '0');
    // Tested before multiplying, since count * 10 + d would wrap silently.
    if (count > (UINT64_MAX - d) / 10) return std::nullopt;
    count = count * 10 + d;
    ++cursor;
  }
  if (cursor == start) return std::nullopt;
  // Compared by subtraction, because cursor + count could wrap for a huge count.
  if (count > text.size() - cursor) return std::nullopt;
  size_t end = cursor + size_t(count);
  // A part that ends inside a multi-byte character is not a name.
  if (end < text.size() && is_continuation(text[end]))
    return std::nullopt;
  std::string part(text.substr(cursor, size_t(count)));
  cursor = end;
  return part;
}

std::string demangle_symbol(std::string_view s) {
  if (s.size() < 2 || s.substr(0, 2) != "_Z") return std::string(s);
  std::string_view r = s.substr(2);
  if (r.empty()) return std::string(s);
  std::vector<std::string> parts;
  if (r[0] == 'N') {
    // Qualifier letters after the N are skipped, so "_ZNK3foo3barEv" also gives "foo::bar".
    size_t i = 1;
    while (i < r.size() && (r[i] == 'K' || r[i] == 'V' || r[i] == 'r')) ++i;
    if (r.substr(i, 2) == "St") {
      parts.emplace_back("std");
      i += 2;
    }
    while (i < r.size()) {
      char c = r[i];
      if (c == 'E') break;
      if (is_digit(c)) {
        auto part = read_counted_str(r, i);
        if (!part) return std::string(s);
        parts.push_back(std::move(*part));
        continue;
      }
      // An unknown piece ends the walk but keeps the parts read so far.
      if (r.size() - i < 2) break;
      std::string_view pair = r.substr(i, 2);
      // Constructors and destructors carry no name and repeat the enclosing one: "_ZN3fooC1Ev"
      // becomes "foo::foo", and with D1 "foo::~foo".
      std::string last = parts.empty() ? std::string() : parts.back();
      if (pair == "C1" || pair == "C2") parts.push_back(last);
      else if (pair == "D0" || pair == "D1" || pair == "D2") parts.push_back("~" + last);
      else break;
      i += 2;
    }
  } else if (is_digit(r[0])) {
    size_t i = 0;
    auto part = read_counted_str(r, i);
    if (!part) return std::string(s);
    parts.push_back(std::move(*part));
  } else {
    return std::string(s);
  }
  if (parts.empty()) return std::string(s);
  std::string out = parts[0];
  for (size_t k = 1; k < parts.size(); ++k) out += "::" + parts[k];
  return out;
}

std::string demangle_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (true) {
    size_t sp = text.find(' ', start);
    std::string_view word = text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    // Closing punctuation is set aside and put back afterwards, so "_Z3barv)," becomes "bar),".
    size_t keep = word.size();
    while (keep > 0 && (word[keep - 1] == ')' || word[keep - 1] == ',' || word[keep - 1] == ';')) --keep;
    std::string_view name = word.substr(0, keep);
    if (name.size() >= 2 && name.substr(0, 2) == "_Z") {
      out += demangle_symbol(name);
      out += word.substr(keep);
    } else {
      out += word;
    }
    if (sp == std::string_view::npos) break;
    out += ' ';
    start = sp + 1;
  }
  return out;
}

}  // namespace tarnwick
