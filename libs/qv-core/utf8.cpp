/*
 * Decodes, checks, cuts, trims and changes the case of UTF-8 text without using the locale. The
 * portable readers go through decode_one, which moves the index on by at least one byte even on
 * bad input, so their loops end. The case functions work on code points, look them up in the range
 * tables of lower_table and encode the result with utf8_append. The Windows conversions leave the
 * work to the system instead.
 */
#include "qv-core/utf8.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qv-core/lower_table.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qv {
namespace {

// Lies above U+10FFFF, so no decoded code point can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at `i` and advances `i`. On an ill-formed sequence
// returns kInvalid and advances past its maximal invalid subpart.
char32_t decode_one(std::string_view s, size_t& i) {
  // The caller must make sure that i is inside the text, since the first byte is read unchecked.
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  // E0 and F0 raise the lower bound to refuse overlong forms, and F4 lowers the upper one to stay
  // within U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 could only start overlong forms of ASCII, so they fall to the last branch with lone
  // continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kInvalid;
  }
  size_t k = i + 1;
  for (int n = 1; n < len; ++n, ++k) {
    if (k >= s.size()) {
      i = k;
      return kInvalid;
    }
    uint8_t b = byte(k);
    uint8_t l = n == 1 ? lo : 0x80, h = n == 1 ? hi : 0xBF;
    // The offending byte is not consumed, as it may start a sequence of its own: C3 41 gives one
    // kInvalid and then "A".
    if (b < l || b > h) {
      i = k;
      return kInvalid;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  i = k;
  return cp;
}

// kInvalid is not in the list, so trimming stops at a broken byte and keeps it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// The value is not checked: the caller must pass a code point up to 0x10FFFF that is not a
// surrogate. For example, 0xE9 becomes C3 A9.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  size_t i = 0;
  // Decoding started at 0, so the index it leaves is the length.
  return decode_one(text, i) == kInvalid ? 0 : i;
}

bool utf8_valid(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (decode_one(text, i) == kInvalid) return false;
  return true;
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up are not taken for negative values below 0x20;
    // multi-byte characters thus pass unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: U+FFFD takes three bytes and may replace a single one.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, most of every tool's output, are copied whole.
    size_t ascii = i;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    if (ascii != i) {
      out.append(bytes.substr(i, ascii - i));
      i = ascii;
      continue;
    }
    size_t start = i;
    char32_t cp = decode_one(bytes, i);
    if (cp == kInvalid)
      utf8_append(out, 0xFFFD);
    else
      out.append(bytes.substr(start, i - start));
  }
  return out;
}

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  // An ill-formed subpart counts as one, the same as the U+FFFD that utf8_lossy would write for
  // it.
  for (size_t i = 0; i < text.size(); ++n) decode_one(text, i);
  return n;
}

std::string_view utf8_truncate(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) decode_one(text, i);
  // The result is a view into the caller's text and lives no longer than that text does.
  return text.substr(0, i);
}

std::string_view trim_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_white_space(decode_one(text, next))) break;
    begin = next;
  }
  // UTF-8 is read forwards only, so the end is found by remembering where the last character that
  // is not white space stopped. For "  a b " begin is 2 and end becomes 3, then 5. If all is white
  // space, both equal the size and the result is empty.
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    char32_t cp = decode_one(text, i);
    if (!is_white_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

#if defined(_WIN32)

std::wstring utf8_to_wide(std::string_view text) {
  // The Windows call treats a length of zero as an error, so empty text is answered here.
  if (text.empty()) return {};
  // The first call only measures. As the length is passed explicitly, the count includes no
  // terminating null.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string wide_to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

#endif

namespace {

// Finds the entry whose range holds cp, or null. The table must be sorted by first with no
// overlaps: upper_bound gives the first entry starting after cp, so only the one before it can
// hold cp.
template <typename Table>
const auto* covering(const Table& table, char32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const auto& entry) { return c < entry.first; });
  // The cast gives both return statements the same type, which the deduced return type requires.
  if (it == std::begin(table)) return static_cast<decltype(&*it)>(nullptr);
  --it;
  return cp <= it->last ? &*it : nullptr;
}

// is_final_sigma reads 1 as cased and 2 as case-ignorable; 0 is neither.
uint8_t case_kind(char32_t cp) {
  const auto* k = covering(lower_table::kKinds, cp);
  return k ? k->kind : 0;
}

// Capital sigma is final after a cased letter (case-ignorable ones between)
// unless a cased letter follows in the same way.
bool is_final_sigma(const std::vector<char32_t>& cps, size_t at) {
  // For "A'Σ" the sigma is at 2; j steps over the apostrophe to 1 and finds the cased A, and
  // nothing follows, so it is final.
  size_t j = at;
  while (j > 0 && case_kind(cps[j - 1]) == 2) --j;
  if (j == 0 || case_kind(cps[j - 1]) != 1) return false;
  size_t k = at + 1;
  while (k < cps.size() && case_kind(cps[k]) == 2) ++k;
  return k == cps.size() || case_kind(cps[k]) != 1;
}

}  // namespace

// Upper-casing depends on no neighbours, so each code point is written as soon as it is decoded.
std::string utf8_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = decode_one(text, i);
    if (cp == kInvalid) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - 32 : cp));
      continue;
    }
    // A run may map only every stride-th code point. With a stride of 2, first and first + 2 are
    // shifted by delta, while first + 1 goes on to the lookups below.
    if (const auto* run = covering(lower_table::kUpperRuns, cp); run && (cp - run->first) % run->stride == 0) {
      utf8_append(out, static_cast<char32_t>(static_cast<int32_t>(cp) + run->delta));
      continue;
    }
    auto special = std::find_if(std::begin(lower_table::kUpperSpecials), std::end(lower_table::kUpperSpecials),
                                [cp](const auto& s) { return s.cp == cp; });
    if (special != std::end(lower_table::kUpperSpecials)) {
      // One code point may become several; zero entries in mapped are unused places and are
      // skipped.
      for (char32_t c : special->mapped)
        if (c) utf8_append(out, c);
      continue;
    }
    utf8_append(out, cp);
  }
  return out;
}

std::string utf8_lower(std::string_view text) {
  // The whole text is decoded first because the sigma rule looks both back and ahead. The byte
  // count is enough room, as each code point takes at least one byte.
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = decode_one(text, i);
    cps.push_back(cp == kInvalid ? 0xFFFD : cp);
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
      continue;
    }
    // Handled before the tables, since they cannot see the neighbours that choose between U+03C2
    // and U+03C3.
    if (cp == 0x3A3) {
      utf8_append(out, is_final_sigma(cps, i) ? 0x3C2 : 0x3C3);
      continue;
    }
    // The sum is done in signed arithmetic, so delta can also move down.
    if (const auto* run = covering(lower_table::kRuns, cp); run && (cp - run->first) % run->stride == 0) {
      utf8_append(out, static_cast<char32_t>(static_cast<int32_t>(cp) + run->delta));
      continue;
    }
    auto special = std::find_if(std::begin(lower_table::kSpecials), std::end(lower_table::kSpecials),
                                [cp](const auto& s) { return s.cp == cp; });
    if (special != std::end(lower_table::kSpecials)) {
      for (char32_t c : special->mapped)
        if (c) utf8_append(out, c);
      continue;
    }
    // Without a mapping, the code point is kept as it is.
    utf8_append(out, cp);
  }
  return out;
}

}  // namespace qv
