#pragma once
// UTF-8 text helpers.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

bool utf8_valid(std::string_view text);
// Replaces each ill-formed sequence with U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);
// Number of code points of valid UTF-8 text.
size_t utf8_length(std::string_view text);
// The first `count` code points of valid UTF-8 text (never cuts inside a sequence).
std::string_view utf8_truncate(std::string_view text, size_t count);
// The text with each control character (below 0x20, and DEL) written as
// "\xNN", so a text from outside cannot break a line or move a terminal.
std::string escape_controls(std::string_view text);
// Strips leading and trailing Unicode White_Space characters.
std::string_view trim_whitespace(std::string_view text);
// Valid UTF-8 text lower-cased as Python's str.lower() does it (full
// mappings and the final-sigma rule), the same on every system and locale.
std::string utf8_lower(std::string_view text);
// The same for Python's str.upper() ("ß" gives "SS").
std::string utf8_upper(std::string_view text);
// Appends code point `cp` encoded as UTF-8.
void utf8_append(std::string& out, char32_t cp);
// Length of the well-formed UTF-8 sequence that starts `text` (1 to 4), or 0
// when it is ill-formed, cut short or empty.
size_t utf8_sequence_length(std::string_view text);

#if defined(_WIN32)
// UTF-8 <-> UTF-16 for the Windows API (its wchar_t strings are UTF-16).
std::wstring utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::wstring_view text);
#endif

}  // namespace qv
