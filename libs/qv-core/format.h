#pragma once
// Number and hex text helpers on fmt.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qv-core/bytes.h"

namespace qv {

// "0x1f40": lower-case hex with prefix, no leading zeros.
inline std::string hex_addr(uint64_t v) { return fmt::format("{:#x}", v); }
// Lower-case hex of `width` digits without prefix ("000001f4").
inline std::string hex_fixed(uint64_t v, int width) { return fmt::format("{:0{}x}", v, width); }
// Bytes as lower-case hex, two digits each.
std::string hex_string(std::span<const uint8_t> bytes);
// Parses hex text of even length into bytes; nullopt on a bad digit.
std::optional<Bytes> parse_hex_bytes(std::string_view text);
// Parses a number, decimal or with a 0x prefix; nullopt when it is not all digits or overflows.
std::optional<uint64_t> parse_u64(std::string_view text);
// A decimal number as people write it in settings files, the same in every
// locale: an optional sign, digits with an optional '.', an optional exponent
// ("-1.5", "+2", ".5", "3e-2"). No inf, nan, hex or comma decimals; a value
// beyond the type's range is none.
std::optional<double> parse_decimal(std::string_view text);
std::optional<float> parse_decimal_f32(std::string_view text);
// 1234567 -> "1,234,567".
std::string with_thousands(uint64_t v);
// 1536 -> "1.5 KiB"; below 1024 "N bytes".
std::string human_bytes(uint64_t v);
// Equal texts when ASCII letters are compared without regard to case (other bytes exactly).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);
// The text with ASCII letters lower-cased (other bytes as they are).
std::string ascii_lowercase(std::string_view text);
// ASCII letters upper-cased; every other byte, UTF-8 included, left as it is.
std::string ascii_uppercase(std::string_view text);

}  // namespace qv
