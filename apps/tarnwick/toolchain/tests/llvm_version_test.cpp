#include <gtest/gtest.h>

#include "tarnwick/toolchain/llvm.h"

namespace {

TEST(ClangVersion, ReadFromTheMarkerLines) {
  const std::pair<const char*, const char*> cases[] = {
      {"clang version 23.1.5 (https://example.invalid/llvm 1234abcd)\nTarget: x86_64-pc-windows-msvc\n", "23.1.5"},
      {"CLANG VERSION 23.1.5 (source)\n", "23.1.5"},
      {"Debian clang version 14.0.6\r\nTarget: x86_64-pc-windows-msvc\r\n", "14.0.6"},
      {"clang version   \t17.0.1\n", "17.0.1"},
      {"Target: x86_64\nLLVM Version 19.1.0\n", "19.1.0"},
      // A word that is no version tries the other marker, then the next line.
      {"clang version 17.0.1git llvm version 17.0.1\n", "17.0.1"},
      {"clang version 17.0.1-rc1\nclang version 17.0.2\n", "17.0.2"},
      // A marker that ends its line ends the search, even before a later version.
      {"clang version \nclang version 23.1.5\n", ""},
      {"clang version", ""},  // no blank after the marker: no marker
      {"no versions here\n", ""},
      {"", ""},
      {"clang version 18\n", "18"},
  };
  for (const auto& [output, version] : cases) EXPECT_EQ(tarnwick::clang_version_in(output), version) << output;
}

}  // namespace
