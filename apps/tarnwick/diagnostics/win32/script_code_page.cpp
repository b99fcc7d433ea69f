/*
 * Converts UTF-8 text to the system's OEM code page, or gives none when a character has no exact
 * counterpart there.
 */
#include "tarnwick/diagnostics/script_code_page.h"

#include <windows.h>

#include "qv-core/utf8.h"

namespace tarnwick {

std::optional<std::string> to_script_code_page(std::string_view utf8) {
  if (utf8.empty()) return std::string();
  const std::wstring wide = qv::utf8_to_wide(utf8);
  BOOL lossy = FALSE;
  // Measures only; the flag makes a merely similar character count as lossy instead of being
  // slipped in.
  const int size = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), int(wide.size()), nullptr, 0,
                                       nullptr, &lossy);
  if (size <= 0 || lossy) return std::nullopt;
  std::string out(size_t(size), '\0');
  WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), int(wide.size()), out.data(), size, nullptr,
                      &lossy);
  if (lossy) return std::nullopt;
  return out;
}

}  // namespace tarnwick
