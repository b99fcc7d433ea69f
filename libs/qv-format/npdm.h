#pragma once
// main.npdm, the program descriptor beside the modules of an ExeFS.

#include <cstdint>
#include <string>

#include "qv-core/bytes.h"
#include "qv-core/error.h"

namespace qv::format {

inline constexpr uint64_t kNpdmMinimumSize = 128;

// The "META" header as far as it is read (little-endian). The two fields
// around the kind code are kept as stored; nothing here gives them a meaning.
struct Npdm {
  std::string name;               // 0x20: 48 bytes, NUL-padded
  std::string kind;               // the kind code's text
  uint32_t kind_code = 0;         // 0x0C
  uint32_t raw_08 = 0;             // 0x08
  uint16_t raw_10 = 0;             // 0x10

  static Result<Npdm> parse(ByteSpan bytes);
};

// "Regular", "System", "Application", "Applet" or "Unknown".
const char* npdm_kind_text(uint32_t kind_code);

}  // namespace qv::format
