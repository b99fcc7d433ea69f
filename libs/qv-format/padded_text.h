#pragma once
// Text fields padded with NUL bytes (module names, titles, metadata texts).

#include <string>

#include "qv-format/package_io.h"

namespace qv::format {

// The bytes as UTF-8 (invalid sequences become U+FFFD) without trailing NULs.
inline std::string nul_padded_text(ByteSpan bytes) {
  std::string text = utf8_lossy(bytes);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace qv::format
