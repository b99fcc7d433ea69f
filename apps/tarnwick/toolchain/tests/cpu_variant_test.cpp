/*
 * Drives the choice of engine build from made-up CPUID answers and, on x86-64 Linux, from the real
 * processor. Each fake processor passes through the feature decoder and cpu_info_from into a
 * CpuInfo, which pick_cpu_variant turns into a build or an error and cpu_report_line into one line
 * of text; the table checks all three stages. The last test compares detect_cpu with
 * /proc/cpuinfo, so the decoder is also held against an independent reading of the same hardware.
 */
#include "tarnwick/toolchain/cpu_variant.h"

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

using namespace tarnwick;
using qv::platform::CpuidRegs;

// These are the bit positions CPUID leaf 1 uses in ECX. A row takes one feature away with & ~bit
// and leaves the rest as they were.
constexpr uint32_t kSse3 = 1u << 0, kSsse3 = 1u << 9, kSse41 = 1u << 19, kSse42 = 1u << 20;
// The SSE4.2 field of CpuInfo needs all four of these bits; the rows that clear SSSE3, or SSE3 and
// SSE4.1, while leaving bit 20 set still expect it to be false.
constexpr uint32_t kSseAll = kSse3 | kSsse3 | kSse41 | kSse42;
constexpr uint32_t kCx16 = 1u << 13, kPopcnt = 1u << 23, kOsxsave = 1u << 27, kAvx = 1u << 28, kFma = 1u << 12;
constexpr uint32_t kEverything = kSseAll | kCx16 | kPopcnt | kOsxsave | kAvx | kFma;

// A made-up processor: leaf 1's ECX, its brand (48 bytes at most) and XCR0
// (none: XGETBV unavailable).
struct FakeCpu {
  uint32_t ecx = 0;
  std::optional<std::string> brand;
  // Bits 0 to 2 say that the system saves the x87, SSE and AVX state. A row with 0x3 lacks bit 2,
  // so AVX and FMA3 are both expected off although their ECX bits are set.
  std::optional<uint64_t> xcr0 = 0x7;

  // Lays the fields out as a table of CPUID leaves and passes the decoder two callbacks, one for
  // CPUID and one for XGETBV, so the decoding under test runs without touching the host's
  // processor.
  CpuInfo detect() const {
    std::map<uint32_t, CpuidRegs> leaves = {{0, {1, 0, 0, 0}}, {1, {0, 0, ecx, 0}}};
    // EAX of this leaf is the highest extended leaf. The brand sits in 0x80000002 to 0x80000004,
    // so a processor without one reports a maximum below them.
    leaves[0x80000000u] = {brand ? 0x80000004u : 0x80000001u, 0, 0, 0};
    if (brand) {
      std::string bytes = *brand;
      // Padding with NULs to exactly 48 bytes keeps the index below in range for short brands,
      // since the loops read bytes 0 to 47 whatever the length was.
      bytes.resize(48, '\0');
      // Three leaves of four registers of four bytes, lowest byte first. Leaf i=1, register r=2,
      // byte b=3 takes brand byte 16 + 8 + 3 = 27, and a brand starting "Big " gives a first
      // register of 0x20676942.
      for (uint32_t i = 0; i < 3; ++i) {
        uint32_t w[4];
        for (int r = 0; r < 4; ++r) {
          w[r] = 0;
          for (int b = 0; b < 4; ++b)
            w[r] |= uint32_t{static_cast<unsigned char>(bytes[i * 16 + r * 4 + b])} << (8 * b);
        }
        leaves[0x80000002u + i] = {w[0], w[1], w[2], w[3]};
      }
    }
    return cpu_info_from(qv::platform::decode_cpu_features(
        [&](uint32_t leaf, uint32_t) -> std::optional<CpuidRegs> {
          // A leaf that is not in the table answers nullopt, so the decoder has to cope with a
          // refused query and not just with zeroed registers.
          auto it = leaves.find(leaf);
          if (it == leaves.end()) return std::nullopt;
          return it->second;
        },
        [this](uint32_t) { return xcr0; }));
  }
};

TEST(CpuVariant, FeaturesChoiceAndReport) {
  const std::string lacks_tail =
      ", which both builds of the game code need. The game cannot run on it: the engine needs an Intel Nehalem "
      "(2008) or AMD Bulldozer (2011) or newer processor.";
  struct Case {
    const char* what;
    FakeCpu cpu;
    // The flags in each row's CpuInfo run CMPXCHG16B, SSE4.2, POPCNT, then the AVX and FMA3 pair.
    // The report prints SSE4.2 and POPCNT before CMPXCHG16B, so the two columns of a row cannot be
    // read across in the same order.
    CpuInfo info;
    std::optional<CpuVariant> variant;
    std::string missing_text;  // when no variant
    std::string report;
  };
  // FMA3 counts only together with AVX: "Old Core" has the FMA bit but not the AVX bit, and
  // expects both off. The padded brand is built with an explicit length of 19 because a string
  // made from the pointer alone would end at its embedded NUL.
  const std::vector<Case> cases = {
      {"everything: the FMA build",
       {kEverything, "Big Core 9000"},
       {"Big Core 9000", true, true, true, true, true},
       CpuVariant::Fma,
       "",
       "Big Core 9000: SSE4.2 yes, POPCNT yes, CMPXCHG16B yes, AVX yes, FMA3 yes -> fma build (FMA3 + AVX)"},
      {"no AVX: compat",
       {kSseAll | kCx16 | kPopcnt | kOsxsave | kFma, "Old Core"},
       {"Old Core", true, true, true, false, false},
       CpuVariant::Compat,
       "",
       "Old Core: SSE4.2 yes, POPCNT yes, CMPXCHG16B yes, AVX no, FMA3 no -> compat build (SSE4.2 + POPCNT (no FMA3))"},
      {"AVX and FMA, but OSXSAVE clear",
       {kEverything & ~kOsxsave, "VM"},
       {"VM", true, true, true, false, false},
       CpuVariant::Compat,
       "",
       "VM: SSE4.2 yes, POPCNT yes, CMPXCHG16B yes, AVX no, FMA3 no -> compat build (SSE4.2 + POPCNT (no FMA3))"},
      {"AVX and FMA, but XGETBV without the AVX state",
       {kEverything, "VM", 0x3},
       {"VM", true, true, true, false, false},
       CpuVariant::Compat,
       "",
       "VM: SSE4.2 yes, POPCNT yes, CMPXCHG16B yes, AVX no, FMA3 no -> compat build (SSE4.2 + POPCNT (no FMA3))"},
      {"no POPCNT, no CMPXCHG16B",
       {kSseAll, "Tiny"},
       {"Tiny", false, true, false, false, false},
       std::nullopt,
       "Tiny lacks CMPXCHG16B, POPCNT" + lacks_tail,
       "Tiny: SSE4.2 yes, POPCNT no, CMPXCHG16B no, AVX no, FMA3 no -> no supported build"},
      {"SSE4.2 without SSSE3 is no SSE4.2, and no brand",
       {kEverything & ~kSsse3, std::nullopt},
       {"", true, false, true, true, true},
       std::nullopt,
       "this processor lacks SSE4.2" + lacks_tail,
       "unknown processor: SSE4.2 no, POPCNT yes, CMPXCHG16B yes, AVX yes, FMA3 yes -> no supported build"},
      {"each of SSE3 and SSE4.1 counts too",
       {kEverything & ~(kSse3 | kSse41), "X"},
       {"X", true, false, true, true, true},
       std::nullopt,
       "X lacks SSE4.2" + lacks_tail,
       "X: SSE4.2 no, POPCNT yes, CMPXCHG16B yes, AVX yes, FMA3 yes -> no supported build"},
      {"a brand padded with blanks and NULs; all three missing",
       {0, std::string("   \0 Padded  CPU  \t", 19)},
       {"Padded  CPU", false, false, false, false, false},
       std::nullopt,
       "Padded  CPU lacks CMPXCHG16B, SSE4.2, POPCNT" + lacks_tail,
       "Padded  CPU: SSE4.2 no, POPCNT no, CMPXCHG16B no, AVX no, FMA3 no -> no supported build"},
      {"a brand of 48 blanks is none",
       {kEverything, std::string(48, ' ')},
       {"", true, true, true, true, true},
       CpuVariant::Fma,
       "",
       "unknown processor: SSE4.2 yes, POPCNT yes, CMPXCHG16B yes, AVX yes, FMA3 yes -> fma build (FMA3 + AVX)"},
      {"invalid UTF-8 in the brand is replaced",
       {kEverything, "Bad \xFF Brand"},
       {"Bad \xEF\xBF\xBD Brand", true, true, true, true, true},
       CpuVariant::Fma,
       "",
       "Bad \xEF\xBF\xBD Brand: SSE4.2 yes, POPCNT yes, CMPXCHG16B yes, AVX yes, FMA3 yes -> fma build (FMA3 + AVX)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CpuInfo info = c.cpu.detect();
    EXPECT_EQ(info, c.info);
    const auto choice = pick_cpu_variant(info);
    // Stops the test on a mismatch, because the branches below read either the value or the error,
    // and reading the absent one is not allowed.
    ASSERT_EQ(choice.has_value(), c.variant.has_value());
    if (choice)
      EXPECT_EQ(*choice, *c.variant);
    else
      EXPECT_EQ(choice.error().text(), c.missing_text);
    EXPECT_EQ(cpu_report_line(info, choice), c.report);
  }
}

TEST(CpuVariant, NamesPassedToTheEngine) {
  EXPECT_EQ(cpu_variant_name(CpuVariant::Fma), "fma");
  EXPECT_EQ(cpu_variant_name(CpuVariant::Compat), "compat");
  // The numeric values are pinned beside the names, so reordering the enumerators fails here even
  // while both names still match.
  EXPECT_EQ(static_cast<int>(CpuVariant::Fma), 0);
  EXPECT_EQ(static_cast<int>(CpuVariant::Compat), 1);
}

#if defined(__linux__) && defined(__x86_64__)
// The kernel's view of the first processor: its model name and flags.
struct ProcCpu {
  std::string model;
  std::set<std::string> flags;
};

// Reads until it has the first "model name" and the first "flags" line, then stops, so later
// processors are ignored. If the file cannot be opened the loop never runs and the flags stay
// empty, which makes the caller skip.
ProcCpu read_proc_cpuinfo() {
  std::ifstream in("/proc/cpuinfo");
  ProcCpu cpu;
  bool have_model = false, have_flags = false;
  for (std::string line; std::getline(in, line) && !(have_model && have_flags);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    // Skips the colon and the one blank after it. A line ending right at its colon would put the
    // start past the end, where substr throws, so it gives an empty value instead.
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "model name" && !have_model) {
      cpu.model = value;
      have_model = true;
    } else if (key == "flags" && !have_flags) {
      std::istringstream words(value);
      for (std::string w; words >> w;) cpu.flags.insert(w);
      have_flags = true;
    }
  }
  return cpu;
}

TEST(CpuVariant, DetectAgreesWithTheKernel) {
  const ProcCpu proc = read_proc_cpuinfo();
  if (proc.flags.empty()) GTEST_SKIP() << "/proc/cpuinfo lists no flags";
  const CpuInfo info = detect_cpu();
  auto has = [&](const char* flag) { return proc.flags.contains(flag); };
  // The kernel trims the brand the same way. It reads the brand once, at boot:
  // a guest restored on another host gets a new one from its hypervisor, which
  // only the instruction itself still tells.
  if (info.brand != proc.model && has("hypervisor")) {
    // Twelve registers of four bytes are the 48 bytes of the brand. They are stored in EAX, EBX,
    // ECX, EDX order on a little-endian machine, so the array can be read as text without any
    // shifting.
    unsigned regs[12] = {};
    for (unsigned i = 0; i < 3; ++i)
      __get_cpuid(0x80000002u + i, &regs[i * 4], &regs[i * 4 + 1], &regs[i * 4 + 2], &regs[i * 4 + 3]);
    std::string raw(reinterpret_cast<const char*>(regs), sizeof regs);
    raw = raw.substr(0, raw.find('\0'));
    while (raw.ends_with(' ')) raw.pop_back();
    while (raw.starts_with(' ')) raw.erase(0, 1);
    std::cout << "the kernel names the processor \"" << proc.model << "\", CPUID now \"" << raw << "\"\n";
    EXPECT_EQ(info.brand, raw);
  } else {
    EXPECT_EQ(info.brand, proc.model);
  }
  // The kernel lists SSE3 as "pni". The four flags together mirror the four bits in kSseAll.
  EXPECT_EQ(info.sse42, has("pni") && has("ssse3") && has("sse4_1") && has("sse4_2"));
  EXPECT_EQ(info.popcnt, has("popcnt"));
  EXPECT_EQ(info.cmpxchg16b, has("cx16"));
  // The kernel clears avx and fma when it does not save the AVX state.
  EXPECT_EQ(info.avx, has("avx"));
  EXPECT_EQ(info.fma3, has("fma"));
  const auto choice = pick_cpu_variant(info);
  std::cout << cpu_report_line(info, choice) << "\n";
}
#endif

}  // namespace
