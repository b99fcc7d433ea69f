/*
 * Cuts text at Unicode white space, one whole UTF-8 character at a time, and turns hex digits into
 * numbers; split_words builds on first_whitespace and returns views into the caller's text.
 */
#include "tarnwick/mods/words.h"

#include <algorithm>

#include "qv-core/utf8.h"

namespace tarnwick {

size_t first_whitespace(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    // At least one byte is taken, so a sequence length of 0 cannot stall the loop.
    const size_t n = std::max<size_t>(1, qv::utf8_sequence_length(text.substr(at)));
    if (qv::trim_whitespace(text.substr(at, n)).empty()) return at;
    at += n;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  for (text = qv::trim_whitespace(text); !text.empty(); text = qv::trim_whitespace(text)) {
    const size_t end = std::min(first_whitespace(text), text.size());
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return words;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tarnwick
