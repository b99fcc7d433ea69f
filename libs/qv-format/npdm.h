#pragma once
// main.npdm, the program descriptor beside the modules of an ExeFS.

#include <cstdint>
#include <string>

#include "qv-core/bytes.h"
#include "qv-core/error.h"

namespace qv::format {

struct Npdm {
  std::string name;
  std::string kind;
  uint32_t kind_code = 0;
  uint32_t raw_08 = 0;
  uint16_t raw_10 = 0;

  static Result<Npdm> parse(ByteSpan bytes);
};

// "Regular", "System", "Application", "Applet" or "Unknown".
const char* npdm_kind_text(uint32_t kind_code);

}  // namespace qv::format
