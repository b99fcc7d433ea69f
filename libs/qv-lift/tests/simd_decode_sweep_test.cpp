// Every word of the encoding space, with the register fields held fixed, gives
// either "no instruction" or a record within the ranges the executors index by.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qv-lift/simd_decode.h"

namespace qv::lift {
namespace {

// Empty when the record is within range, else what is wrong.
std::string out_of_range(const SimdDecode& d) {
  // Element sizes are in bytes throughout, so products such as lane * esize below are byte offsets
  // into a 16-byte register.
  auto es_ok = [](unsigned es) { return es == 1 || es == 2 || es == 4 || es == 8; };
  if (d.kind == Kind::SimdMem) {
    const SimdMem& m = d.mem;
    if (!es_ok(m.esize) || m.regs < 1 || m.regs > 4 || m.selem < 1 || m.selem > 4 || m.rt > 31 ||
        m.rn > 31)
      return "register list";
    // Either each register holds one member of the structure, or selem is 1 and the registers are
    // filled in sequence.
    if (m.selem != m.regs && m.selem != 1) return "selem";
    if (m.shape == StructShape::Lane && m.lane * m.esize >= 16) return "lane";
    if (m.shape != StructShape::Lane && m.lane != 0) return "lane without Lane";
    // The limit of 64 for post 1 equals four registers of 16 bytes; for post 2, the value 31 is
    // out of range.
    if (m.post > 2 || (m.post == 1 && m.post_value > 64) || (m.post == 2 && m.post_value > 30))
      return "post";
    return {};
  }
  // op_name yields "?" for a number without a name, so searching the printed record covers every
  // operation enum at once.
  if (simd_op_text(d.op).find('?') != std::string::npos) return "unnamed operation";
  return std::visit(
      [&](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        // Selected by the presence of the field, not by type, so a new alternative with an esize
        // is checked without an edit here.
        if constexpr (requires { r.esize; }) {
          if (!es_ok(r.esize)) return "esize";
        }
        if constexpr (requires { r.index; }) {
          if (r.index * r.esize >= 16) return "index";
        }
        if constexpr (std::is_same_v<T, simd::InsElem>) {
          if (r.dst * r.esize >= 16 || r.src * r.esize >= 16) return "dst/src";
        } else if constexpr (std::is_same_v<T, simd::Ext>) {
          if (r.pos >= (r.q ? 16 : 8)) return "pos";
        } else if constexpr (std::is_same_v<T, simd::Tbl>) {
          if (r.len < 1 || r.len > 4) return "len";
        } else if constexpr (std::is_same_v<T, simd::Shift>) {
          const unsigned bits = 8u * r.esize;
          switch (r.op) {
            // With esize 4, a left shift runs from 0 to 31 and a right shift from 1 to 32.
            case ShiftOp::Shl: case ShiftOp::Sli:
              if (r.shift >= bits) return "left shift";
              break;
            case ShiftOp::SShll: case ShiftOp::UShll:
              // Here esize is that of the wide result, so the shift must stay below the source
              // width: with esize 2, at most 7.
              if (r.esize == 1 || r.shift >= bits / 2) return "widening shift";
              break;
            default:
              if (r.shift < 1 || r.shift > bits) return "right shift";
          }
        } else if constexpr (requires { r.scalar; }) {
          if (r.scalar && r.q) return "scalar with q";
        }
        return {};
      },
      d.op);
}

TEST(SimdDecodeSweep, EveryOpcodeBitPatternStaysInRange) {
  std::size_t accepted = 0, failures = 0;
  for (const std::uint32_t regs : {0x00000000u, 0x000003FFu, 0x001F03FFu}) {
    for (std::uint32_t high = 0; high < (1u << 22) && failures < 20; ++high) {
      // high sweeps bits 10 to 31, while regs fills the low ten with zeros or ones; 0x001F03FF
      // also forces bits 16 to 20 to one.
      const std::uint32_t word = (high << 10) | regs;
      const SimdDecode d = decode_simd(word);
      if (d.kind == Kind::None) continue;
      ++accepted;
      if (const std::string why = out_of_range(d); !why.empty()) {
        ADD_FAILURE() << fmt::format("{:08x}: {}", word, why);
        ++failures;
      }
    }
  }
  EXPECT_GT(accepted, 100'000u);
}

}  // namespace
}  // namespace qv::lift
