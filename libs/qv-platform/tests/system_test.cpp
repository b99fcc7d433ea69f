/*
 * Checks processor count, memory and executable path against bounds the system gives, then the
 * decoding of CPUID registers into feature flags. The decoder takes its CPUID and XCR0 reads as
 * callables, so FakeCpu answers both from plain data and the vector cases do not depend on the
 * machine running them. On x86-64 a last test compares the real processor's flags with the
 * compiler's builtins.
 */
#include "qv-platform/system.h"

#include <map>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

namespace {

using qv::platform::CpuFeatures;
using qv::platform::CpuidRegs;

TEST(System, FactsOfThisMachine) {
  const unsigned n = qv::platform::processor_count();
  EXPECT_GE(n, 1u);
#if defined(_WIN32)
  EXPECT_LE(n, static_cast<unsigned>(GetMaximumProcessorCount(ALL_PROCESSOR_GROUPS)));
#else
  EXPECT_LE(n, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_CONF)));
#endif

  auto memory = qv::platform::physical_memory();
  ASSERT_TRUE(memory) << memory.error().text();
  EXPECT_GT(memory->total_bytes, 64u << 20);
  EXPECT_GT(memory->available_bytes, 0u);
  EXPECT_LE(memory->available_bytes, memory->total_bytes);

  auto exe = qv::platform::executable_path();
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->stem(), "qv-platform_tests");  // ".exe" on Windows
}

// A made-up processor: the leaves it answers and its XCR0 (nullopt: OSXSAVE clear).
struct FakeCpu {
  // Keyed by leaf alone, so the subleaf is ignored; an absent leaf answers nullopt.
  std::map<uint32_t, CpuidRegs> leaves;
  std::optional<uint64_t> xcr0;
  CpuFeatures decode() const {
    return qv::platform::decode_cpu_features(
        [this](uint32_t leaf, uint32_t) -> std::optional<CpuidRegs> {
          auto it = leaves.find(leaf);
          if (it == leaves.end()) return std::nullopt;
          return it->second;
        },
        [this](uint32_t) { return xcr0; });
  }
};

// Bits of leaf 1 ECX: SSE3, SSSE3, SSE4.1 and SSE4.2 in that order.
constexpr uint32_t kSseAll = (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20);
constexpr uint32_t kPopcnt = 1u << 23, kCx16 = 1u << 13, kOsxsave = 1u << 27, kAvx = 1u << 28, kFma = 1u << 12;
// These three are bits of leaf 7 EBX, unlike the leaf 1 ECX bits above.
constexpr uint32_t kAvx2 = 1u << 5, kAvx512F = 1u << 16, kAvx512Bw = 1u << 30;

// Leaf 0 reports 7 as the highest basic leaf. The highest extended leaf is 0x80000001, short of
// the brand leaves that end at 0x80000004, so brand_bytes stays empty.
FakeCpu cpu(uint32_t leaf1_ecx, uint32_t leaf7_ebx, std::optional<uint64_t> xcr0) {
  return {{{0, {7, 0, 0, 0}}, {1, {0, 0, leaf1_ecx, 0}}, {7, {0, leaf7_ebx, 0, 0}}, {0x80000000u, {0x80000001u, 0, 0, 0}}},
          xcr0};
}

TEST(CpuFeatures, VectorFeaturesNeedTheOperatingSystem) {
  struct Case {
    const char* what;
    FakeCpu cpu;
    bool avx, fma3, avx2, avx512f, avx512bw;
  };
  const uint32_t all1 = kSseAll | kPopcnt | kCx16 | kOsxsave | kAvx | kFma;
  const uint32_t all7 = kAvx2 | kAvx512F | kAvx512Bw;
  // XCR0 bits 1 and 2 are the SSE and AVX state, bits 5 to 7 the AVX-512 state. So 0xE7 enables
  // everything, 0x07 lacks only AVX-512, and 0x03 lacks AVX, which takes FMA, AVX2 and AVX-512
  // down with it. The last row has a highest basic leaf of 1, so AVX2 and AVX-512 cannot be
  // reported while AVX and FMA still are.
  const std::vector<Case> cases = {
      {"everything enabled", cpu(all1, all7, 0xE7), true, true, true, true, true},
      {"no AVX-512 state", cpu(all1, all7, 0x07), true, true, true, false, false},
      {"OSXSAVE clear", cpu(all1 & ~kOsxsave, all7, 0xE7), false, false, false, false, false},
      {"AVX state off", cpu(all1, all7, 0x03), false, false, false, false, false},
      {"FMA without AVX", cpu(all1 & ~kAvx, 0, 0x07), false, false, false, false, false},
      {"no leaf 7", {{{0, {1, 0, 0, 0}}, {1, {0, 0, all1, 0}}}, 0xE7}, true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto f = c.cpu.decode();
    EXPECT_TRUE(f.x86);
    EXPECT_TRUE(f.sse42 && f.popcnt && f.cmpxchg16b);
    EXPECT_EQ(f.avx, c.avx);
    EXPECT_EQ(f.fma3, c.fma3);
    EXPECT_EQ(f.avx2, c.avx2);
    EXPECT_EQ(f.avx512f, c.avx512f);
    EXPECT_EQ(f.avx512bw, c.avx512bw);
    EXPECT_TRUE(f.brand_bytes.empty());
  }
}

TEST(CpuFeatures, SseLevelsAndBrandBytes) {
  auto fake = cpu(kSseAll & ~(1u << 9), 0, std::nullopt);  // SSE4.2 without SSSE3
  fake.leaves[0x80000000u] = {0x80000004u, 0, 0, 0};
  // "  Fake CPU" then NULs, four bytes per register in EAX, EBX, ECX, EDX order.
  fake.leaves[0x80000002u] = {0x61462020, 0x4320656B, 0x00005550, 0};
  // A leaf that answers zeros still adds its 16 bytes: three leaves give 48, the 10 of text and 38
  // NULs expected below.
  fake.leaves[0x80000003u] = {};
  fake.leaves[0x80000004u] = {};
  const auto f = fake.decode();
  EXPECT_TRUE(f.sse3 && f.sse41 && f.sse42);
  EXPECT_FALSE(f.ssse3);
  EXPECT_FALSE(f.popcnt);
  EXPECT_EQ(f.brand_bytes, std::string("  Fake CPU") + std::string(38, '\0'));

  // With no leaf 0 to answer, the processor does not count as x86.
  EXPECT_FALSE(FakeCpu{}.decode().x86);
}

#if defined(__x86_64__)
TEST(CpuFeatures, AgreeWithTheCompilersOwnCheck) {
  const auto& f = qv::platform::cpu_features();
  EXPECT_TRUE(f.x86);
  EXPECT_EQ(f.sse42, __builtin_cpu_supports("sse4.2") != 0);
  EXPECT_EQ(f.popcnt, __builtin_cpu_supports("popcnt") != 0);
  EXPECT_EQ(f.avx, __builtin_cpu_supports("avx") != 0);
  EXPECT_EQ(f.fma3, __builtin_cpu_supports("fma") != 0);
  EXPECT_EQ(f.avx2, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(f.avx512f, __builtin_cpu_supports("avx512f") != 0);
  EXPECT_EQ(f.brand_bytes.size(), 48u);
  EXPECT_FALSE(qv::platform::cpuid(0x3FFFFFFFu));  // above the highest basic leaf
}
#endif

}  // namespace
