#pragma once
// Which build of the game code this processor runs: FMA3 + AVX, or the
// compatible SSE4.2 + POPCNT one, or neither.

#include <cstdint>
#include <string>
#include <string_view>

#include "qv-core/error.h"
#include "qv-platform/cpu_features.h"

namespace tarnwick {

struct CpuInfo {
  std::string brand;        // the brand string; empty when the processor reports none
  bool cmpxchg16b = false;  // CMPXCHG16B
  bool sse42 = false;       // SSE3, SSSE3, SSE4.1 and SSE4.2, all four
  bool popcnt = false;      // POPCNT
  bool avx = false;         // AVX, and the operating system saves its state
  bool fma3 = false;        // FMA3, and `avx` holds
  bool operator==(const CpuInfo&) const = default;
};

enum class CpuVariant : uint8_t { Fma = 0, Compat = 1 };

// The name passed to the engine ("fma", "compat").
std::string_view cpu_variant_name(CpuVariant variant);
// The description used in reports ("FMA3 + AVX", "SSE4.2 + POPCNT (no FMA3)").
std::string_view cpu_variant_description(CpuVariant variant);

// The facts of the processor that `features` describes.
CpuInfo cpu_info_from(const qv::platform::CpuFeatures& features);
// The facts of the processor we run on.
CpuInfo detect_cpu();

// The variant to build, or the text that names the missing baseline features.
qv::Result<CpuVariant> pick_cpu_variant(const CpuInfo& info);

// "{processor}: SSE4.2 yes, POPCNT yes, ... -> fma build (FMA3 + AVX)".
std::string cpu_report_line(const CpuInfo& info, const qv::Result<CpuVariant>& choice);

}  // namespace tarnwick
