/*
 * Compares variable names and finds the first matching pair in a listing by linear search.
 */
#include "qv-platform/environment.h"

#include <algorithm>

namespace qv::platform {

bool env_names_equal(std::string_view a, std::string_view b, bool ignore_case) {
  if (!ignore_case) return a == b;
  // Changes ASCII letters only, whatever the locale; bytes of longer UTF-8 characters must match
  // exactly.
  auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
  return std::ranges::equal(a, b, [&](unsigned char x, unsigned char y) { return upper(x) == upper(y); });
}

std::pair<std::string, std::string>* find_env_pair(EnvPairs& pairs, std::string_view name, bool ignore_case) {
  auto it = std::ranges::find_if(pairs, [&](const auto& p) { return env_names_equal(p.first, name, ignore_case); });
  return it == pairs.end() ? nullptr : &*it;
}

const std::pair<std::string, std::string>* find_env_pair(const EnvPairs& pairs, std::string_view name,
                                                         bool ignore_case) {
  // The cast lets both overloads share one search, which changes nothing in the pairs.
  return find_env_pair(const_cast<EnvPairs&>(pairs), name, ignore_case);
}

}  // namespace qv::platform
