#include "qv-lift/runtime_header.h"

#include <gtest/gtest.h>

#include <string>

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

// The Cpu fields in the order the native bridge relies on.
TEST(RuntimeHeader, CpuFieldOrder) {
  const std::string text(runtime_header_text());
  const auto begin = text.find("typedef struct Cpu {");
  const auto end = text.find("} Cpu;", begin);
  const std::string body = text.substr(begin, end - begin);
  size_t at = 0;
  for (const char* field : {"qv_u64 x[31];", "qv_u64 v[32][2];", "qv_u64 sp;", "qv_u64 pc;", "qv_u32 nzcv;",
                            "int halted;", "char halt_reason[128];", "qv_u64 tpidrro;", "qv_u64 tpidr;",
                            "qv_u64 fpcr;", "qv_u64 fpsr;", "qv_u64 (*counter)(void);", "int svc;",
                            "qv_u64 excl_addr;", "int excl_valid;", "(*mem_read)", "(*mem_write)", "void *mem_ctx;",
                            "qv_u8 *mem_base;", "qv_u64 mem_size;", "qv_i64 budget;"}) {
    const auto next = body.find(field, at);
    ASSERT_NE(next, std::string::npos) << field;
    at = next;
  }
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
