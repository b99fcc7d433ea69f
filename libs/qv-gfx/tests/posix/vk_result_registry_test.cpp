// vk_result_text against every VkResult of the installed Vulkan registry
// (vk.xml of libvulkan-dev), read by a small Python script.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "qv-gfx/vk_result.h"

namespace qv::gfx {
namespace {

// Runs vk_results.py through a pipe, collects its whole output and then holds vk_result_text to
// each row, a code and its expected text parted by a tab.
TEST(VkResultText, EveryCodeOfTheRegistryReadsAsItsCommentOrName) {
  const std::string command = "python3 " QV_SOURCE_DIR "/libs/qv-gfx/tests/posix/vk_results.py";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  ASSERT_EQ(pclose(pipe), 0) << output;
  size_t rows = 0, core = 0;
  for (size_t at = 0; at < output.size();) {
    const size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end - at);
    // A last row without a newline gives npos: substr then takes the rest and the loop ends.
    at = end == std::string::npos ? output.size() : end + 1;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const int32_t code = std::stoi(line.substr(0, tab));
    EXPECT_EQ(vk_result_text(code), line.substr(tab + 1)) << code;
    ++rows;
    core += code >= -13 && code <= 5;
  }
  // The codes -13 to 5 are 19 values. Both counts also keep an empty output from passing.
  EXPECT_EQ(core, 19u);
  EXPECT_GT(rows, 40u);
}

}  // namespace
}  // namespace qv::gfx
