#pragma once
// Texts taken from package tables: names, module names, titles, metadata.

#include <string>
#include <string_view>

#include "qv-core/bytes.h"
#include "qv-core/utf8.h"

namespace qv::format {

// Bytes from a package table as UTF-8, invalid sequences replaced by U+FFFD.
inline std::string utf8_lossy(ByteSpan bytes) {
  return qv::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The bytes as UTF-8 (invalid sequences become U+FFFD) without trailing NULs.
inline std::string nul_padded_text(ByteSpan bytes) {
  std::string text = utf8_lossy(bytes);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// True when `text` is `lower` (ASCII, lower case) in any ASCII case.
inline bool equals_ascii_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != lower[i]) return false;
  }
  return true;
}

}  // namespace qv::format
