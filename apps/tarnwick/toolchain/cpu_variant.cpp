/*
 * Chooses which build of the game code a processor can run, and words the choice for a report.
 * detect_cpu passes the platform's raw feature flags to cpu_info_from, which reduces them to a
 * CpuInfo; pick_cpu_variant turns that into a variant or an error. cpu_report_line takes both the
 * info and the choice, so the choice has to be made first.
 */
#include "tarnwick/toolchain/cpu_variant.h"

#include <vector>

#include <fmt/format.h>

#include "qv-core/utf8.h"

namespace tarnwick {
namespace {

struct VariantRow {
  CpuVariant variant;
  std::string_view name;
  std::string_view description;
};

// Indexed by the enum's numeric value in row(), so the rows must keep the order of CpuVariant, and
// a new variant needs its row here.
constexpr VariantRow kVariants[] = {
    {CpuVariant::Fma, "fma", "FMA3 + AVX"},
    {CpuVariant::Compat, "compat", "SSE4.2 + POPCNT (no FMA3)"},
};

const VariantRow& row(CpuVariant variant) { return kVariants[static_cast<size_t>(variant)]; }

// The brand leaves pad with NULs and, on some processors, lead with blanks.
std::string clean_brand(std::string_view bytes) {
  std::string text = qv::utf8_lossy(bytes);
  std::string_view t = text;
  // NULs and blanks can alternate, so both are stripped until a round changes nothing. "Intel",
  // NUL, blank, NUL takes two rounds to become "Intel" and a third to stop.
  for (;;) {
    const size_t before = t.size();
    while (!t.empty() && t.front() == '\0') t.remove_prefix(1);
    while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
    t = qv::trim_whitespace(t);
    if (t.size() == before) break;
  }
  return std::string(t);
}

std::string_view yes_no(bool b) { return b ? "yes" : "no"; }

}  // namespace

std::string_view cpu_variant_name(CpuVariant variant) { return row(variant).name; }
std::string_view cpu_variant_description(CpuVariant variant) { return row(variant).description; }

CpuInfo cpu_info_from(const qv::platform::CpuFeatures& f) {
  CpuInfo info;
  info.brand = clean_brand(f.brand_bytes);
  info.cmpxchg16b = f.cmpxchg16b;
  // SSE4.2 counts only together with the earlier extensions SSE3, SSSE3 and SSE4.1.
  info.sse42 = f.sse3 && f.ssse3 && f.sse41 && f.sse42;
  info.popcnt = f.popcnt;
  info.avx = f.avx;
  // FMA3 instructions use the AVX registers and encoding, so FMA3 without AVX is treated as absent
  // and leads to the Compat build.
  info.fma3 = f.fma3 && f.avx;
  return info;
}

CpuInfo detect_cpu() { return cpu_info_from(qv::platform::cpu_features()); }

qv::Result<CpuVariant> pick_cpu_variant(const CpuInfo& info) {
  // All missing features are gathered before failing, so one message can name several, as in
  // "SSE4.2, POPCNT". Lacking AVX or FMA3 is no failure.
  std::vector<std::string_view> missing;
  if (!info.cmpxchg16b) missing.push_back("CMPXCHG16B");
  if (!info.sse42) missing.push_back("SSE4.2");
  if (!info.popcnt) missing.push_back("POPCNT");
  if (!missing.empty())
    return qv::fail(
        "{} lacks {}, which both builds of the game code need. The game cannot run on it: the engine needs an Intel "
        "Nehalem (2008) or AMD Bulldozer (2011) or newer processor.",
        info.brand.empty() ? std::string_view("this processor") : std::string_view(info.brand),
        fmt::join(missing, ", "));
  return info.fma3 ? CpuVariant::Fma : CpuVariant::Compat;
}

std::string cpu_report_line(const CpuInfo& info, const qv::Result<CpuVariant>& choice) {
  // A failed choice shows only as "no supported build"; its error text is left for the caller to
  // report.
  const std::string picked =
      choice ? fmt::format("{} build ({})", cpu_variant_name(*choice), cpu_variant_description(*choice))
             : std::string("no supported build");
  return fmt::format("{}: SSE4.2 {}, POPCNT {}, CMPXCHG16B {}, AVX {}, FMA3 {} -> {}",
                     info.brand.empty() ? std::string_view("unknown processor") : std::string_view(info.brand),
                     yes_no(info.sse42), yes_no(info.popcnt), yes_no(info.cmpxchg16b), yes_no(info.avx),
                     yes_no(info.fma3), picked);
}

}  // namespace tarnwick
