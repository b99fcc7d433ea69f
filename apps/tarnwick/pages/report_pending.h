/*
 * Provides inline placeholders for the report bundle: creating a report always fails with a
 * message, while the text helpers work on their input.
 */
#pragma once
// Stand-ins for the report bundle's interface until it lands; removed then.

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qv-core/error.h"
#include "qv-core/utf8.h"
#include "tarnwick/gamedata/report.h"

namespace tarnwick {

struct LauncherApp;

inline qv::Result<std::filesystem::path> create_report(const LauncherApp&, std::string_view) {
  return qv::fail("the report bundle is not in this build yet");
}
inline std::string report_location_text(const std::filesystem::path& path) {
  return fmt::format("{}, attach this file to the issue", qv::utf8_lossy(path.string()));
}
// Escapes byte by byte: a space becomes %20, and a two-byte UTF-8 character becomes two escapes.
inline std::string percent_encode(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}
inline std::string_view check_status_word(CheckStatus status) {
  constexpr std::string_view words[] = {"Ok", "Info", "Warn", "Error"};
  // The mask keeps the index within the four words; a status numbered 5 would read as "Info".
  return words[size_t(status) & 3];
}

}  // namespace tarnwick
