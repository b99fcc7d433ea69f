/*
 * Feeds normalize_cache_path a table of path spellings and compares each result with the expected
 * text. Slash direction, letter case, surrounding blanks and quotes, dot segments and doubled or
 * trailing separators all disappear, so two spellings of one path end up as equal strings.
 */
#include <gtest/gtest.h>

#include "tarnwick/toolchain/cmake_cache.h"

namespace {

TEST(CacheCompare, PathsAsCMakeOrTheLauncherWriteThem) {
  // A leading slash is dropped too: /usr/bin/gcc becomes usr\bin\gcc, so the result serves for
  // comparing, not for opening a file.
  const std::pair<const char*, const char*> cases[] = {
      {"C:/Program Files/LLVM/bin/clang-cl.exe", "c:\\program files\\llvm\\bin\\clang-cl.exe"},
      {"C:\\Program Files\\LLVM\\bin\\clang-cl.exe", "c:\\program files\\llvm\\bin\\clang-cl.exe"},
      {"  \"C:\\Program Files\\LLVM\\bin\\clang-cl.exe\"  ", "c:\\program files\\llvm\\bin\\clang-cl.exe"},
      {"C:\\Program Files\\LLVM\\bin\\..\\bin\\clang-cl.exe", "c:\\program files\\llvm\\bin\\clang-cl.exe"},
      {"C:\\\\LLVM\\.\\bin\\\\clang-cl.exe\\", "c:\\llvm\\bin\\clang-cl.exe"},
      {"\"\"quoted twice\"\"", "quoted twice"},
      {"../../x/..", ""},  // nothing before the first "..": dropped
      {"/usr/bin/gcc", "usr\\bin\\gcc"},
      {"clang-cl", "clang-cl"},
      {"", ""},
  };
  for (const auto& [text, normal] : cases) EXPECT_EQ(tarnwick::normalize_cache_path(text), normal) << text;
}

}  // namespace
