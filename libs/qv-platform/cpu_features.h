#pragma once
// x86 CPUID and XGETBV, and the features they report.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qv::platform {

// x86 CPUID and XGETBV, for processors that have them.
struct CpuidRegs {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
// nullopt off x86, or for a leaf above the highest the processor reports
// (in the basic or the extended range).
std::optional<CpuidRegs> cpuid(uint32_t leaf, uint32_t subleaf = 0);
// nullopt off x86, or when the operating system has not enabled XSAVE (OSXSAVE clear).
std::optional<uint64_t> xgetbv(uint32_t index);

struct CpuFeatures {
  bool x86 = false;  // CPUID was available
  bool sse3 = false, ssse3 = false, sse41 = false, sse42 = false, popcnt = false, cmpxchg16b = false;
  // The vector features below are set only when the OS also saves their register state.
  bool avx = false, fma3 = false, avx2 = false;
  bool avx512f = false, avx512dq = false, avx512bw = false, avx512vl = false;
  // The 48 bytes of the brand leaves as the processor gives them (NULs and blanks
  // included); empty when it has no brand leaves.
  std::string brand_bytes;
};

using CpuidFunction = std::function<std::optional<CpuidRegs>(uint32_t leaf, uint32_t subleaf)>;
using XgetbvFunction = std::function<std::optional<uint64_t>(uint32_t index)>;
// The features the given CPUID and XGETBV report (kept apart from the
// instructions so that other processors can be described in tests).
CpuFeatures decode_cpu_features(const CpuidFunction& cpuid, const XgetbvFunction& xgetbv);
// The features of the processor we run on (read once).
const CpuFeatures& cpu_features();

}  // namespace qv::platform
