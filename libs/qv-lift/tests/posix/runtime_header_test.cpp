#include "qv-lift/runtime_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "libs/qv-lift/tests/posix/c_build.h"

namespace qv::lift {
namespace {

TEST(RuntimeHeader, LayoutOfTheText) {
  const std::string text(runtime_header_text());
  EXPECT_EQ(text.rfind("/* qv_aarch64.h", 0), 0u);
  const auto guard = text.find("#ifndef QV_AARCH64_H\n#define QV_AARCH64_H\n");
  ASSERT_NE(guard, std::string::npos);
  // The includes in their order, then the types, Cpu and the SIMD section last.
  size_t at = guard;
  for (const char* piece : {"#include <stdint.h>", "#include <stdio.h>", "#include <string.h>", "#include <math.h>",
                            "#include <float.h>", "#include <stdbool.h>", "typedef uint64_t qv_u64;",
                            "typedef struct Cpu {", "} Cpu;", "qv_halt", "qv_mrs", "qv_vget", "qv_load",
                            "qv_flags_nz", "qv_shift", "qv_fp_bin_bits", "Advanced SIMD", "qv_v_mem"}) {
    const auto next = text.find(piece, at);
    ASSERT_NE(next, std::string::npos) << piece;
    at = next;
  }
  const std::string tail = "#endif /* QV_AARCH64_H */\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(text.find("__int128"), std::string::npos);
}

// The Cpu layout the C compilers give matches the host-side offsets field by field: each
// check is an array whose size turns negative, so a wrong offset fails the compile by name.
TEST(RuntimeHeader, CpuFieldOffsetsMatchTheC) {
  if (!testing::c_compilers_available()) GTEST_SKIP() << "gcc or clang-14 missing";
  std::string source = "#include <stddef.h>\n#include \"qv_aarch64.h\"\n";
  size_t previous = 0;
  for (const auto& f : kCpuFieldOffsets) {
    EXPECT_TRUE(f.offset == 0 || f.offset > previous) << f.name << " out of order";
    previous = f.offset;
    source += fmt::format("typedef char offset_of_{0}[offsetof(Cpu, {0}) == {1} ? 1 : -1];\n", f.name, f.offset);
  }
  source += fmt::format("typedef char size_of_cpu[sizeof(Cpu) == {} ? 1 : -1];\n", kCpuBytes);
  source += "int main(void) { return 0; }\n";
  const auto runs = testing::build_and_run_c(
      "cpu-layout", {{"qv_aarch64.h", std::string(runtime_header_text())}, {"layout.c", source}}, "layout.c");
  ASSERT_FALSE(runs.empty());
  for (const auto& run : runs) {
    ASSERT_TRUE(run.built) << run.config << ":\n" << run.compile_log;
    EXPECT_EQ(run.status, 0) << run.config;
  }
  // Every field of the struct has its row: the text lists exactly as many members.
  const std::string text(runtime_header_text());
  const auto begin = text.find("typedef struct Cpu {"), end = text.find("} Cpu;", begin);
  const std::string body = text.substr(begin, end - begin);
  EXPECT_EQ(static_cast<size_t>(std::count(body.begin(), body.end(), ';')), std::size(kCpuFieldOffsets));
}

// header_test.c exercises the routines on edge values; it must build warning-free in C99 with
// both compilers and run clean under UBSan.
TEST(RuntimeHeader, BehaviourInC) {
  if (!testing::c_compilers_available()) GTEST_SKIP() << "gcc or clang-14 missing";
  const std::string source =
      testing::read_text(std::filesystem::path(QV_SOURCE_DIR) / "libs/qv-lift/tests/c/header_test.c");
  ASSERT_FALSE(source.empty());
  const auto runs = testing::build_and_run_c(
      "header", {{"qv_aarch64.h", std::string(runtime_header_text())}, {"header_test.c", source}}, "header_test.c");
  for (const auto& run : runs) {
    ASSERT_TRUE(run.built) << run.config << ":\n" << run.compile_log;
    EXPECT_EQ(run.status, 0) << run.config << ":\n" << run.output;
    EXPECT_EQ(run.output.rfind("ok ", 0), 0u) << run.config << ":\n" << run.output;
  }
}

}  // namespace
}  // namespace qv::lift
