#pragma once
// pchtxt patch text: a build ID line, flags and patch lines of hex bytes or
// quoted strings. Strict: the first problem ends the file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/mods/patches.h"

namespace tarnwick {

struct PchtxtPatch {
  std::vector<PatchWrite> writes;  // the enabled lines, in line order
  std::string build_id;            // the @nsobid value, upper case
};

// The writes and build ID of an accepted file, or the first problem's text.
qv::Result<PchtxtPatch> parse_pchtxt(std::string_view bytes, const std::optional<std::string>& main_build_id,
                                     std::optional<uint64_t> main_size);
// The byte two characters (one code point each) spell in hex, either case.
qv::Result<uint8_t> parse_hex_byte(std::string_view two_chars);
// "line {index + 1}: {message}".
std::string line_error(size_t index, std::string_view message);

}  // namespace tarnwick
