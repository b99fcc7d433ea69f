/*
 * Converts UTF-8 text to code page 437 in a single iconv pass, giving the whole text or none at
 * all.
 */
#include "tarnwick/diagnostics/script_code_page.h"

#include <iconv.h>

#include <cerrno>

namespace tarnwick {

std::optional<std::string> to_script_code_page(std::string_view utf8) {
  iconv_t cd = iconv_open("CP437", "UTF-8");
  if (cd == iconv_t(-1)) return std::nullopt;
  // CP437 uses one byte per character, so the output never outgrows the input and one call is
  // enough.
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* to = out.data();
  size_t to_left = out.size();
  // Without //TRANSLIT a character CP437 lacks stops the conversion (EILSEQ).
  const size_t done = iconv(cd, &in, &in_left, &to, &to_left);
  iconv_close(cd);
  if (done == size_t(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - to_left);
  return out;
}

}  // namespace tarnwick
