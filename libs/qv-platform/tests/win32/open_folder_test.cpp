// The file manager's command line: one absolute folder, whatever the folder's
// name looks like, read back as the system's own parser reads it.

#include <windows.h>
#include <shellapi.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "qv-platform/open_folder.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::wstring> parsed(const std::wstring& line) {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out(args, args + count);
  LocalFree(args);
  return out;
}

TEST(OpenFolder, ExplorerTakesOneAbsoluteFolder) {
  for (const wchar_t* name : {L"-n", L"a b", L"x;y", L"/x"}) {
    const std::wstring line = qv::platform::explorer_command_line(name);
    const auto args = parsed(line);
    ASSERT_EQ(args.size(), 2u) << line.size();
    EXPECT_EQ(args[0], L"explorer.exe");
    EXPECT_TRUE(fs::path(args[1]).is_absolute());
    EXPECT_EQ(fs::path(args[1]), fs::absolute(name).lexically_normal());
  }
  // A trailing separator would escape the closing quote.
  EXPECT_EQ(parsed(qv::platform::explorer_command_line(L"C:\\games\\saves\\")).at(1), L"C:\\games\\saves");
  EXPECT_EQ(parsed(qv::platform::explorer_command_line(L"C:\\")).at(1), L"C:\\");
}

}  // namespace
