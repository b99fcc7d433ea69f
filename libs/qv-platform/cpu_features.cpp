// CPUID decoding. Compiled on every platform: the instructions are the same,
// only the compiler's way of issuing them differs.

#include "qv-platform/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define QV_X86_GNU 1
#elif defined(_M_X64) || defined(_M_IX86)
#include <intrin.h>
#define QV_X86_MSVC 1
#endif

namespace qv::platform {
namespace {

// Issues the instruction with no check of the leaf. Some processors answer a leaf above their
// highest with another leaf's data, so callers go through cpuid(), which checks the range first.
std::optional<CpuidRegs> raw_cpuid([[maybe_unused]] uint32_t leaf, [[maybe_unused]] uint32_t subleaf) {
#if defined(QV_X86_GNU)
  CpuidRegs r;
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
#elif defined(QV_X86_MSVC)
  int regs[4];
  __cpuidex(regs, static_cast<int>(leaf), static_cast<int>(subleaf));
  return CpuidRegs{static_cast<uint32_t>(regs[0]), static_cast<uint32_t>(regs[1]), static_cast<uint32_t>(regs[2]),
                   static_cast<uint32_t>(regs[3])};
#else
  return std::nullopt;
#endif
}

constexpr bool bit(uint32_t value, unsigned n) { return (value >> n) & 1u; }

// XCR0 state components.
constexpr uint64_t kXcrSse = 1u << 1, kXcrAvx = 1u << 2;
constexpr uint64_t kXcrAvx512 = (1u << 5) | (1u << 6) | (1u << 7);  // opmask, ZMM_Hi256, Hi16_ZMM

}  // namespace

std::optional<CpuidRegs> cpuid(uint32_t leaf, uint32_t subleaf) {
  // The basic and extended ranges report their highest leaf; other ranges
  // (hypervisor, vendor) are left to the caller.
  std::optional<uint32_t> range_base;
  if (leaf < 0x40000000u) range_base = 0;
  else if (leaf >= 0x80000000u && leaf < 0x90000000u) range_base = 0x80000000u;
  if (range_base) {
    auto top = raw_cpuid(*range_base, 0);
    // With a highest basic leaf of 7, leaf 7 passes and 0xd gives nullopt. Leaf 0 passes whatever
    // the processor reports.
    if (!top || leaf > top->eax) return std::nullopt;
  }
  return raw_cpuid(leaf, subleaf);
}

std::optional<uint64_t> xgetbv([[maybe_unused]] uint32_t index) {
  auto leaf1 = cpuid(1);
  // Must come before the instruction: XGETBV raises an invalid-opcode fault while OSXSAVE is
  // clear.
  if (!leaf1 || !bit(leaf1->ecx, 27)) return std::nullopt;  // OSXSAVE
#if defined(QV_X86_GNU)
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  // The result comes in two halves, the high one in EDX and the low one in EAX.
  return (uint64_t{hi} << 32) | lo;
#elif defined(QV_X86_MSVC)
  return _xgetbv(index);
#else
  return std::nullopt;
#endif
}

CpuFeatures decode_cpu_features(const CpuidFunction& cpuid_fn, const XgetbvFunction& xgetbv_fn) {
  CpuFeatures f;
  const auto top = cpuid_fn(0, 0);
  if (!top) return f;
  f.x86 = true;
  if (top->eax >= 1) {
    // A leaf that gives nothing counts as all zeros, so its features read as absent.
    const auto l1 = cpuid_fn(1, 0).value_or(CpuidRegs{});
    f.sse3 = bit(l1.ecx, 0);
    f.ssse3 = bit(l1.ecx, 9);
    f.sse41 = bit(l1.ecx, 19);
    f.sse42 = bit(l1.ecx, 20);
    f.popcnt = bit(l1.ecx, 23);
    f.cmpxchg16b = bit(l1.ecx, 13);
    // Stays 0 when OSXSAVE is clear, which turns off every vector feature below without calling
    // xgetbv_fn.
    uint64_t xcr0 = 0;
    if (bit(l1.ecx, 27)) xcr0 = xgetbv_fn(0).value_or(0);
    const bool os_avx = (xcr0 & (kXcrSse | kXcrAvx)) == (kXcrSse | kXcrAvx);
    // An XCR0 of 0x7 allows AVX but not AVX-512; 0xe7 allows both. Comparing with the full mask
    // matters, since a single missing component must rule the features out.
    const bool os_avx512 = os_avx && (xcr0 & kXcrAvx512) == kXcrAvx512;
    f.avx = os_avx && bit(l1.ecx, 28);
    f.fma3 = f.avx && bit(l1.ecx, 12);
    if (top->eax >= 7) {
      const auto l7 = cpuid_fn(7, 0).value_or(CpuidRegs{});
      f.avx2 = f.avx && bit(l7.ebx, 5);
      f.avx512f = os_avx512 && bit(l7.ebx, 16);
      f.avx512dq = f.avx512f && bit(l7.ebx, 17);
      f.avx512bw = f.avx512f && bit(l7.ebx, 30);
      f.avx512vl = f.avx512f && bit(l7.ebx, 31);
    }
  }
  const auto ext = cpuid_fn(0x80000000u, 0);
  // All three brand leaves must exist, or the string stays empty.
  if (ext && ext->eax >= 0x80000004u) {
    for (uint32_t leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
      const auto r = cpuid_fn(leaf, 0).value_or(CpuidRegs{});
      // Each register holds four characters, lowest byte first: 0x64636261 appends "abcd". Three
      // leaves of 16 bytes make 48.
      for (uint32_t word : {r.eax, r.ebx, r.ecx, r.edx})
        for (int i = 0; i < 4; ++i) f.brand_bytes.push_back(static_cast<char>((word >> (8 * i)) & 0xFF));
    }
  }
  return f;
}

const CpuFeatures& cpu_features() {
  // A function-local static, so the first call does the decoding and concurrent first callers wait
  // for it.
  static const CpuFeatures features = decode_cpu_features(
      [](uint32_t leaf, uint32_t subleaf) { return cpuid(leaf, subleaf); }, [](uint32_t i) { return xgetbv(i); });
  return features;
}

}  // namespace qv::platform
