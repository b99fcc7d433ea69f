// The AdvSIMD executor: register view, result shapes and the integer lane
// rules; floating-point lanes are in simd_fp.cpp.
#include "qv-lift/simd.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv-lift/simd_internal.h"

namespace qv::lift {

// Does not return. int_lane relies on this, since it ends in a call to this function instead of a
// return value.
void simd_unreachable(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

namespace {

// A V register as 16 little-endian bytes. Lane moves use fixed-size copies
// so that they compile to single loads and stores.
template <unsigned N>
uint64_t get_bytes(const uint8_t* p) {
  if constexpr (N == 1) return *p;
  else {
    // The type is picked to have exactly N bytes. memcpy reads it without any demand on the
    // alignment of p.
    std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>> v;
    std::memcpy(&v, p, N);
    return v;
  }
}
template <unsigned N>
void set_bytes(uint8_t* p, uint64_t v) {
  // Bits above the lane are dropped here and in the wider case. Callers count on it: they pass
  // results such as ~x or a wrapped sum without masking them.
  if constexpr (N == 1) *p = static_cast<uint8_t>(v);
  else {
    std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>> t =
        static_cast<decltype(t)>(v);
    std::memcpy(p, &t, N);
  }
}

// Starts as all zeros. An operation that fills only the low 8 bytes or a single scalar lane
// therefore clears the rest of the destination register when it stores the result.
struct Vec {
  uint8_t b[16] = {};
  uint64_t get(unsigned i, unsigned esize) const {
    // An esize other than 1, 2 or 4 is taken as 8. The index is not checked: (i + 1) * esize must
    // not exceed 16.
    switch (esize) {
      case 1: return get_bytes<1>(b + i);
      case 2: return get_bytes<2>(b + 2 * i);
      case 4: return get_bytes<4>(b + 4 * i);
      default: return get_bytes<8>(b + 8 * i);
    }
  }
  void set(unsigned i, unsigned esize, uint64_t v) {
    switch (esize) {
      case 1: return set_bytes<1>(b + i, v);
      case 2: return set_bytes<2>(b + 2 * i, v);
      case 4: return set_bytes<4>(b + 4 * i, v);
      default: return set_bytes<8>(b + 8 * i, v);
    }
  }
};

// Returns a copy, so a later store to the same register does not disturb it. The & 31 makes
// register numbers wrap, which a TBL list running past V31 needs.
Vec load(const CpuState& in, unsigned r) {
  Vec v;
  std::memcpy(v.b, in.v[r & 31].data(), 16);
  return v;
}

// Replaces all 16 bytes; whatever should survive must already be in v.
void store(CpuState& in, unsigned r, const Vec& v) { std::memcpy(in.v[r & 31].data(), v.b, 16); }

uint64_t all_ones(bool t, unsigned esize) { return t ? lane_mask(esize) : 0; }

// Only the low byte of b counts, read as signed: 0x02 shifts left by 2 and 0xfe, which is -2,
// shifts right by 2. The result may have bits above the lane, which lane_op removes.
uint64_t shift_by_register(bool is_signed, unsigned esize, uint64_t a, uint64_t b) {
  const int n = static_cast<int8_t>(b & 0xff);
  const int bits = 8 * static_cast<int>(esize);
  // C++ leaves shifts by the operand's width or more undefined, so counts that empty the lane give
  // 0 explicitly.
  if (n >= 0) return n < bits ? a << n : 0;
  // -n can reach 128. Clamping to 63 already leaves nothing but copies of the sign, the right
  // result for any larger count.
  if (is_signed) return static_cast<uint64_t>(sign_extend_lane(a, esize) >> std::min(-n, 63));
  return -n < bits ? a >> -n : 0;
}

// Expects a, b and d as zero-extended lanes, because the unsigned comparisons and equality look at
// all 64 bits. Sums and products may carry out of the lane; the caller masks them.
uint64_t int_lane(ThreeOp op, unsigned esize, uint64_t a, uint64_t b, uint64_t d) {
  const int64_t sa = sign_extend_lane(a, esize), sb = sign_extend_lane(b, esize);
  switch (op) {
    case ThreeOp::Add:
    case ThreeOp::AddP: return a + b;
    case ThreeOp::Sub: return a - b;
    case ThreeOp::Mul: return a * b;
    case ThreeOp::Mla: return d + a * b;
    case ThreeOp::Mls: return d - a * b;
    case ThreeOp::And: return a & b;
    case ThreeOp::Bic: return a & ~b;
    case ThreeOp::Orr: return a | b;
    case ThreeOp::Orn: return a | ~b;
    case ThreeOp::Eor: return a ^ b;
    // Selects bit by bit with d as the mask: a where d is 1, b where it is 0. With d = 0xf0, a =
    // 0xab and b = 0xcd the result is 0xad.
    case ThreeOp::Bsl: return b ^ (d & (a ^ b));
    // Here b is the mask: a goes in where b is 1 and d stays elsewhere. Bif is the same with the
    // mask inverted.
    case ThreeOp::Bit: return d ^ ((a ^ d) & b);
    case ThreeOp::Bif: return a ^ ((d ^ a) & b);
    case ThreeOp::CmEq: return all_ones(a == b, esize);
    case ThreeOp::CmGt: return all_ones(sa > sb, esize);
    case ThreeOp::CmGe: return all_ones(sa >= sb, esize);
    case ThreeOp::CmHi: return all_ones(a > b, esize);
    case ThreeOp::CmHs: return all_ones(a >= b, esize);
    case ThreeOp::CmTst: return all_ones((a & b) != 0, esize);
    case ThreeOp::SMax:
    case ThreeOp::SMaxP: return sa >= sb ? a : b;
    case ThreeOp::SMin:
    case ThreeOp::SMinP: return sa <= sb ? a : b;
    case ThreeOp::UMax:
    case ThreeOp::UMaxP: return std::max(a, b);
    case ThreeOp::UMin:
    case ThreeOp::UMinP: return std::min(a, b);
    case ThreeOp::SAbd:
      // The difference is taken on unsigned values because it can exceed the signed range. For
      // bytes 0x80 and 0x7f, which are -128 and 127, it is 255, or 0xff in the lane.
      return sa > sb ? static_cast<uint64_t>(sa) - static_cast<uint64_t>(sb)
                     : static_cast<uint64_t>(sb) - static_cast<uint64_t>(sa);
    case ThreeOp::UAbd: return a > b ? a - b : b - a;
    case ThreeOp::SShl: return shift_by_register(true, esize, a, b);
    case ThreeOp::UShl: return shift_by_register(false, esize, a, b);
    default: break;
  }
  if (static_cast<unsigned>(op) >= 32 && !is_fp_op(op)) simd_unreachable("internal error: entered unreachable code: fp op in int");
  simd_unreachable("internal error: entered unreachable code");
}

// One Three lane under an active host scope.
uint64_t lane_op(ThreeOp op, unsigned esize, uint64_t a, uint64_t b, uint64_t d, FpEnv env) {
  if (is_fp_op(op)) return simd_fp::three(op, esize, a, b, d, env) & lane_mask(esize);
  return int_lane(op, esize, a, b, d) & lane_mask(esize);
}

bool is_pairwise(ThreeOp op) {
  // These ranges are positions in ThreeOp, so renumbering that enum changes which operations are
  // treated as pairwise.
  const unsigned n = static_cast<unsigned>(op);
  return (n >= 27 && n <= 31) || (n >= 83 && n <= 87);
}

unsigned width_of(bool q) { return q ? 16 : 8; }

unsigned leading_zeros(uint64_t x, unsigned esize) {
  const unsigned bits = 8 * esize;
  // The count is made over 64 bits, and the bits outside the lane are taken off again: for the
  // byte 0x10, 59 - 56 gives 3. A zero byte gives 64 - 56 = 8.
  return static_cast<unsigned>(std::countl_zero(x & lane_mask(esize))) - (64 - bits);
}

uint64_t two_int(TwoOp op, unsigned esize, uint64_t x) {
  const int64_t sx = sign_extend_lane(x, esize);
  switch (op) {
    case TwoOp::Cnt: return static_cast<uint64_t>(std::popcount(x & 0xff));
    case TwoOp::Not: return ~x;
    // Reverses one byte only, whatever esize says: 0x01 becomes 0x80.
    case TwoOp::Rbit: {
      uint8_t v = static_cast<uint8_t>(x), r = 0;
      for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((v >> i) & 1) << (7 - i)));
      return r;
    }
    case TwoOp::Clz: return leading_zeros(x, esize);
    // The XOR turns leading copies of the sign into zeros, and the sign bit itself is not counted.
    // The byte 0xf0 becomes 0x0f, with 4 leading zeros, so the result is 3.
    case TwoOp::Cls: return leading_zeros(static_cast<uint64_t>(sx ^ (sx >> 63)), esize) - 1;
    // Negating as unsigned keeps the most negative value defined; it maps to itself, as byte 0x80
    // does.
    case TwoOp::Abs: return sx < 0 ? 0 - static_cast<uint64_t>(sx) : x;
    case TwoOp::Neg: return 0 - static_cast<uint64_t>(sx);
    case TwoOp::CmGt0: return all_ones(sx > 0, esize);
    case TwoOp::CmGe0: return all_ones(sx >= 0, esize);
    case TwoOp::CmEq0: return all_ones(x == 0, esize);
    case TwoOp::CmLe0: return all_ones(sx <= 0, esize);
    case TwoOp::CmLt0: return all_ones(sx < 0, esize);
    default: simd_unreachable("internal error: entered unreachable code: structural op in two");
  }
}

uint64_t across_fp_combine(AcrossOp op, uint64_t a, uint64_t b, unsigned esize, FpEnv env) {
  // The table follows the order of AcrossOp's floating-point members, whose numbers start at 64;
  // the two must change together.
  static constexpr ThreeOp kCombine[4] = {ThreeOp::FMax, ThreeOp::FMin, ThreeOp::FMaxNm, ThreeOp::FMinNm};
  return simd_fp::three(kCombine[static_cast<unsigned>(op) - 64], esize, a, b, 0, env) & lane_mask(esize);
}

// Combines the lanes as a balanced tree: four lanes give (l0, l1) with (l2, l3). A left-to-right
// fold is no substitute, since the grouping can decide which NaN comes out. count must be at least
// 1, or the recursion has no end.
uint64_t reduce(const uint64_t* l, size_t count, AcrossOp op, unsigned esize, FpEnv env) {
  if (count == 1) return l[0];
  const size_t k = count / 2;
  return across_fp_combine(op, reduce(l, k, op, esize, env), reduce(l + k, count - k, op, esize, env), esize, env);
}

// Holds one overload for each operation type. They share a pattern: copy the sources, build the
// result in a fresh Vec, store it last. This lets rd name a source register too. The caller must
// keep a HostFpScope for the same env open while an overload runs.
struct Exec {
  CpuState& in;
  FpEnv env;

  void operator()(const simd::DupElem& o) {
    const Vec n = load(in, o.rn);
    const uint64_t e = n.get(o.index, o.esize);
    Vec r;
    for (unsigned i = 0; i < width_of(o.q) / o.esize; ++i) r.set(i, o.esize, e);
    store(in, o.rd, r);
  }
  void operator()(const simd::DupGen& o) {
    const uint64_t e = in.xzr(o.rn) & lane_mask(o.esize);
    Vec r;
    for (unsigned i = 0; i < width_of(o.q) / o.esize; ++i) r.set(i, o.esize, e);
    store(in, o.rd, r);
  }
  void operator()(const simd::InsGen& o) {
    // Both insert forms start from the old destination instead of a zeroed Vec, because all lanes
    // but one have to survive.
    Vec r = load(in, o.rd);
    r.set(o.index, o.esize, in.xzr(o.rn));
    store(in, o.rd, r);
  }
  void operator()(const simd::InsElem& o) {
    const Vec n = load(in, o.rn);
    Vec r = load(in, o.rd);
    r.set(o.dst, o.esize, n.get(o.src, o.esize));
    store(in, o.rd, r);
  }
  void operator()(const simd::ToGp& o) {
    uint64_t e = load(in, o.rn).get(o.index, o.esize);
    // Extension goes to 64 bits first and is then cut for a 32-bit destination: a signed byte 0x80
    // gives 0xffffff80 with the upper half of the register zero.
    if (o.signed_) e = static_cast<uint64_t>(sign_extend_lane(e, o.esize));
    if (!o.is64) e &= 0xffffffffu;
    in.set_xzr(o.rd, e);
  }
  void operator()(const simd::DupScalar& o) {
    Vec r;
    r.set(0, o.esize, load(in, o.rn).get(o.index, o.esize));
    store(in, o.rd, r);
  }
  void operator()(const simd::Ext& o) {
    const unsigned w = width_of(o.q);
    // Takes w bytes out of n followed by m. With w = 16 and pos = 3 that is bytes 3 to 15 of n,
    // then bytes 0 to 2 of m. pos must not exceed w, or the copy leaves the joined bytes.
    uint8_t joined[32] = {};
    const Vec n = load(in, o.rn), m = load(in, o.rm);
    std::memcpy(joined, n.b, w);
    std::memcpy(joined + w, m.b, w);
    Vec r;
    std::memcpy(r.b, joined + o.pos, w);
    store(in, o.rd, r);
  }
  void operator()(const simd::Imm& o) {
    const Vec old = load(in, o.rd);
    Vec r;
    for (unsigned h = 0; h < width_of(o.q) / 8; ++h) {
      const uint64_t prev = old.get(h, 8);
      // Works on whole 64-bit halves with o.imm as the full pattern. Mov ignores the old value,
      // Orr sets bits, and any other kind clears them.
      const uint64_t v = o.kind == ImmKind::Mov ? o.imm : o.kind == ImmKind::Orr ? (prev | o.imm) : (prev & ~o.imm);
      r.set(h, 8, v);
    }
    store(in, o.rd, r);
  }
  void operator()(const simd::Three& o) {
    const Vec n = load(in, o.rn), m = load(in, o.rm), d = load(in, o.rd);
    // A scalar operation is a vector of one lane, so it shares the loop below.
    const unsigned es = o.esize, lanes = (o.scalar ? es : width_of(o.q)) / es;
    Vec r;
    // Neighbouring lanes are combined, n filling the low half and m the high half: four lanes give
    // n0:n1, n2:n3, m0:m1, m2:m3.
    if (is_pairwise(o.op)) {
      const unsigned half = lanes / 2;
      for (unsigned i = 0; i < half; ++i) {
        r.set(i, es, lane_op(o.op, es, n.get(2 * i, es), n.get(2 * i + 1, es), 0, env));
        r.set(half + i, es, lane_op(o.op, es, m.get(2 * i, es), m.get(2 * i + 1, es), 0, env));
      }
    } else {
      for (unsigned i = 0; i < lanes; ++i) r.set(i, es, lane_op(o.op, es, n.get(i, es), m.get(i, es), d.get(i, es), env));
    }
    store(in, o.rd, r);
  }
  void operator()(const simd::Two& o) {
    const Vec n = load(in, o.rn), d = load(in, o.rd);
    const unsigned es = o.esize, w = o.scalar ? es : width_of(o.q), lanes = w / es;
    Vec r;
    switch (o.op) {
      case TwoOp::Rev16:
      case TwoOp::Rev32:
      case TwoOp::Rev64: {
        // The shift relies on Rev16, Rev32 and Rev64 being numbered 0, 1 and 2, which gives
        // containers of 2, 4 and 8 bytes. The index is then mirrored within its container: for
        // Rev32 on bytes p is 4, and lane 5 reads lane 6.
        const unsigned container = 2u << static_cast<unsigned>(o.op), p = container / es;
        for (unsigned i = 0; i < lanes; ++i) r.set(i, es, n.get(i - i % p + (p - 1 - i % p), es));
        break;
      }
      case TwoOp::Xtn:
        // For narrowing, esize is the width of the result, so the source lanes are read at 2 * es
        // and cut by set. With q the results go into the upper half of the old destination.
        r = narrow_base(d, o.q);
        for (unsigned i = 0; i < 8 / es; ++i) r.set(narrow_index(i, es, o.q), es, n.get(i, 2 * es));
        break;
      case TwoOp::FCvtN:
        r = narrow_base(d, o.q);
        for (unsigned i = 0; i < 2; ++i) r.set(narrow_index(i, 4, o.q), 4, simd_fp::narrow_to_single(n.get(i, 8), env));
        break;
      case TwoOp::FCvtL:
        // o.q counts as 0 or 1 here, so the source is singles 0 and 1 or singles 2 and 3. The
        // result fills the whole register either way.
        for (unsigned i = 0; i < 2; ++i)
          r.set(i, 8, simd_fp::widen_to_double(static_cast<uint32_t>(n.get(2 * o.q + i, 4)), env));
        break;
      case TwoOp::SAddLp:
      case TwoOp::UAddLp: {
        // esize is the width of the sums; the lanes being added are half as wide, so a sum cannot
        // overflow its lane.
        const unsigned h = es / 2;
        const bool is_signed = o.op == TwoOp::SAddLp;
        for (unsigned i = 0; i < lanes; ++i) {
          const uint64_t x = n.get(2 * i, h), y = n.get(2 * i + 1, h);
          r.set(i, es, is_signed ? static_cast<uint64_t>(sign_extend_lane(x, h) + sign_extend_lane(y, h)) : x + y);
        }
        break;
      }
      default: {
        for (unsigned i = 0; i < lanes; ++i) {
          const uint64_t x = n.get(i, es);
          r.set(i, es, is_fp_op(o.op) ? simd_fp::two(o.op, es, x, env) : two_int(o.op, es, x));
        }
      }
    }
    store(in, o.rd, r);
  }
  void operator()(const simd::Shift& o) {
    const Vec n = load(in, o.rn), d = load(in, o.rd);
    const unsigned es = o.esize, lanes = (o.scalar ? es : width_of(o.q)) / es, sh = o.shift, bits = 8 * es;
    const uint64_t mask = lane_mask(es);
    Vec r;
    switch (o.op) {
      case ShiftOp::Shrn:
        r = narrow_base(d, o.q);
        // The shift happens at double width, before the cut: 0x1234 shifted right by 4 is 0x123,
        // and the byte stored is 0x23.
        for (unsigned i = 0; i < 8 / es; ++i) r.set(narrow_index(i, es, o.q), es, n.get(i, 2 * es) >> sh);
        break;
      case ShiftOp::SShll:
      case ShiftOp::UShll: {
        // esize is the result width and h the source width. With q the source lanes come from the
        // upper half of n: for h = 1 they start at lane 8.
        const unsigned h = es / 2, base = o.q ? 8 / h : 0;
        for (unsigned i = 0; i < 16 / es; ++i) {
          const uint64_t x = n.get(base + i, h);
          r.set(i, es, (o.op == ShiftOp::SShll ? static_cast<uint64_t>(sign_extend_lane(x, h)) : x) << sh);
        }
        break;
      }
      default:
        for (unsigned i = 0; i < lanes; ++i) {
          const uint64_t a = n.get(i, es), old = d.get(i, es);
          // Right shifts may be as wide as the lane itself, which C++ does not allow on a 64-bit
          // value, hence the clamp here and the sh < bits tests below.
          const uint64_t sign_shift = static_cast<uint64_t>(sign_extend_lane(a, es) >> std::min(sh, 63u));
          uint64_t v = 0;
          switch (o.op) {
            case ShiftOp::SShr: v = sign_shift; break;
            case ShiftOp::UShr: v = sh < bits ? a >> sh : 0; break;
            case ShiftOp::SSra: v = old + sign_shift; break;
            case ShiftOp::USra: v = old + (sh < bits ? a >> sh : 0); break;
            case ShiftOp::Shl: v = sh < bits ? a << sh : 0; break;
            // Sri keeps the top sh bits of the old lane and Sli the bottom sh bits. For bytes a =
            // 0xab, old = 0xcd and sh = 4, Sri gives 0xca and Sli gives 0xbd.
            case ShiftOp::Sri: v = sh >= bits ? old : (a >> sh) | (old & ~(mask >> sh)); break;
            case ShiftOp::Sli: v = sh >= bits ? old : ((a << sh) & mask) | (old & ~((mask << sh) & mask)); break;
            case ShiftOp::SCvtF:
            case ShiftOp::UCvtF:
            case ShiftOp::FCvtZs:
            case ShiftOp::FCvtZu: v = simd_fp::fixed_point(o.op, es, a, sh, env); break;
            default: simd_unreachable("internal error: entered unreachable code");
          }
          r.set(i, es, v);
        }
    }
    store(in, o.rd, r);
  }
  void operator()(const simd::Long& o) {
    const Vec n = load(in, o.rn), m = load(in, o.rm), d = load(in, o.rd);
    // W is the width of the result and h that of the narrow operands. q moves only the narrow
    // reads to the upper half; the wide operand of AddW and SubW and the accumulator are read from
    // lane i.
    const unsigned W = o.esize, h = W / 2, base = o.q ? 8 / h : 0;
    auto ext = [&](uint64_t v) { return o.signed_ ? static_cast<uint64_t>(sign_extend_lane(v, h)) : v; };
    Vec r;
    for (unsigned i = 0; i < 16 / W; ++i) {
      const uint64_t a = ext(n.get(base + i, h)), b = ext(m.get(base + i, h)), w = n.get(i, W), old = d.get(i, W);
      uint64_t v = 0;
      switch (o.op) {
        case LongOp::AddL: v = a + b; break;
        case LongOp::AddW: v = w + b; break;
        case LongOp::SubL: v = a - b; break;
        case LongOp::SubW: v = w - b; break;
        case LongOp::AbdL:
          if (o.signed_) {
            // Both inputs were extended from at most 32 bits, so the 64-bit difference is exact
            // and its sign can be trusted.
            const int64_t diff = static_cast<int64_t>(a - b);
            v = diff < 0 ? 0 - static_cast<uint64_t>(diff) : static_cast<uint64_t>(diff);
          } else {
            v = a > b ? a - b : b - a;
          }
          break;
        case LongOp::MlaL: v = old + a * b; break;
        case LongOp::MlsL: v = old - a * b; break;
        case LongOp::MulL: v = a * b; break;
        default: simd_unreachable("internal error: entered unreachable code");
      }
      r.set(i, W, v);
    }
    store(in, o.rd, r);
  }
  void operator()(const simd::Perm& o) {
    const Vec n = load(in, o.rn), m = load(in, o.rm);
    const unsigned es = o.esize, lanes = width_of(o.q) / es, half = lanes / 2;
    // Treats n and m as one list of 2 * lanes entries, so UZP1 on four lanes yields n0, n2, m0,
    // m2.
    auto cat = [&](unsigned k) { return k < lanes ? n.get(k, es) : m.get(k - lanes, es); };
    Vec r;
    for (unsigned i = 0; i < lanes; ++i) {
      const bool odd = i & 1;
      uint64_t v = 0;
      switch (o.op) {
        case PermOp::Uzp1: v = cat(2 * i); break;
        case PermOp::Uzp2: v = cat(2 * i + 1); break;
        // On four lanes, TRN1 gives n0, m0, n2, m2 and TRN2 gives n1, m1, n3, m3. ZIP1 gives n0,
        // m0, n1, m1 and ZIP2 gives n2, m2, n3, m3.
        case PermOp::Trn1: v = odd ? m.get(i - 1, es) : n.get(i, es); break;
        case PermOp::Trn2: v = odd ? m.get(i, es) : n.get(i + 1, es); break;
        case PermOp::Zip1: v = odd ? m.get((i - 1) / 2, es) : n.get(i / 2, es); break;
        case PermOp::Zip2: v = odd ? m.get(half + (i - 1) / 2, es) : n.get(half + i / 2, es); break;
        default: simd_unreachable("internal error: entered unreachable code");
      }
      r.set(i, es, v);
    }
    store(in, o.rd, r);
  }
  void operator()(const simd::Elem& o) {
    const Vec n = load(in, o.rn), m = load(in, o.rm), d = load(in, o.rd);
    const unsigned es = o.esize;
    // One lane of m serves as the second factor for every lane of n.
    const uint64_t e = m.get(o.index, es);
    Vec r;
    if (is_fp_op(o.op)) {
      // Indexed by the operation number less 64, so the order has to match the floating-point
      // members of ElemOp.
      static constexpr ThreeOp kAs[4] = {ThreeOp::FMul, ThreeOp::FMla, ThreeOp::FMls, ThreeOp::FMulX};
      const unsigned lanes = (o.scalar ? es : width_of(o.q)) / es;
      for (unsigned i = 0; i < lanes; ++i)
        r.set(i, es, lane_op(kAs[static_cast<unsigned>(o.op) - 64], es, n.get(i, es), e, d.get(i, es), env));
    } else if (o.op == ElemOp::Mul || o.op == ElemOp::Mla || o.op == ElemOp::Mls) {
      const unsigned lanes = (o.scalar ? es : width_of(o.q)) / es;
      for (unsigned i = 0; i < lanes; ++i) {
        const uint64_t a = n.get(i, es), old = d.get(i, es);
        r.set(i, es, o.op == ElemOp::Mul ? a * e : o.op == ElemOp::Mla ? old + a * e : old - a * e);
      }
    } else {
      const bool is_signed = o.op == ElemOp::SMull || o.op == ElemOp::SMlal;
      const bool accumulate = o.op == ElemOp::SMlal || o.op == ElemOp::UMlal;
      // Unlike in Long, esize here is the width of the narrow source lanes, and the result lanes
      // are twice as wide.
      const unsigned W = 2 * es, base = o.q ? 8 / es : 0;
      auto ext = [&](uint64_t v) { return is_signed ? static_cast<uint64_t>(sign_extend_lane(v, es)) : v; };
      for (unsigned i = 0; i < 8 / es; ++i) {
        const uint64_t product = ext(n.get(base + i, es)) * ext(e);
        r.set(i, W, accumulate ? d.get(i, W) + product : product);
      }
    }
    store(in, o.rd, r);
  }
  void operator()(const simd::Across& o) {
    const Vec n = load(in, o.rn);
    const unsigned es = o.esize, lanes = width_of(o.q) / es;
    uint64_t l[16] = {};
    for (unsigned i = 0; i < lanes; ++i) l[i] = n.get(i, es);
    uint64_t v = l[0];
    unsigned out_size = es;
    switch (o.op) {
      // The sum wraps at the lane width, whereas the long forms below store it at double width:
      // sixteen bytes of 0xff give 0xf0 here and 4080 with UAddLv.
      case AcrossOp::AddV:
        for (unsigned i = 1; i < lanes; ++i) v += l[i];
        break;
      case AcrossOp::SMaxV:
        for (unsigned i = 1; i < lanes; ++i) v = sign_extend_lane(l[i], es) > sign_extend_lane(v, es) ? l[i] : v;
        break;
      case AcrossOp::SMinV:
        for (unsigned i = 1; i < lanes; ++i) v = sign_extend_lane(l[i], es) < sign_extend_lane(v, es) ? l[i] : v;
        break;
      case AcrossOp::UMaxV:
        for (unsigned i = 1; i < lanes; ++i) v = std::max(v, l[i]);
        break;
      case AcrossOp::UMinV:
        for (unsigned i = 1; i < lanes; ++i) v = std::min(v, l[i]);
        break;
      case AcrossOp::SAddLv:
      case AcrossOp::UAddLv:
        v = 0;
        for (unsigned i = 0; i < lanes; ++i) v += o.op == AcrossOp::SAddLv ? static_cast<uint64_t>(sign_extend_lane(l[i], es)) : l[i];
        out_size = 2 * es;
        break;
      case AcrossOp::FMaxV:
      case AcrossOp::FMinV:
      case AcrossOp::FMaxNmV:
      case AcrossOp::FMinNmV: v = reduce(l, lanes, o.op, es, env); break;
      default: simd_unreachable("internal error: entered unreachable code");
    }
    Vec r;
    // Only the lowest lane is written, at out_size; the rest of the register becomes zero.
    r.set(0, out_size, v);
    store(in, o.rd, r);
  }
  void operator()(const simd::Pair& o) {
    const Vec n = load(in, o.rn);
    Vec r;
    // Folds the two lowest lanes of one register into a single scalar lane.
    r.set(0, o.esize, lane_op(o.op, o.esize, n.get(0, o.esize), n.get(1, o.esize), 0, env));
    store(in, o.rd, r);
  }
  void operator()(const simd::Tbl& o) {
    uint8_t table[64];
    // Copies len registers, at most 4, into one run of bytes, wrapping from V31 to V0. Bytes of
    // the table past 16 * len stay unset, and the range test below keeps them from being read.
    for (unsigned t = 0; t < o.len; ++t) std::memcpy(table + 16 * t, load(in, o.rn + t).b, 16);
    const Vec m = load(in, o.rm), d = load(in, o.rd);
    Vec r;
    for (unsigned i = 0; i < width_of(o.q); ++i) {
      const unsigned k = m.b[i];
      // With len = 2, index 31 reads the last byte of the second register and 32 is out of range.
      // Out of range keeps the old destination byte for TBX and gives 0 for TBL.
      r.b[i] = k < 16u * o.len ? table[k] : o.tbx ? d.b[i] : 0;
    }
    store(in, o.rd, r);
  }

  // Narrowing results: with q the upper half is written and the lower kept.
  static Vec narrow_base(const Vec& d, bool q) {
    Vec r;
    if (q) std::memcpy(r.b, d.b, 8);
    return r;
  }
  // With q the results start in the upper half: for 4-byte lanes, result 0 goes to lane 2.
  static unsigned narrow_index(unsigned i, unsigned esize, bool q) { return q ? 8 / esize + i : i; }
};

}  // namespace

void simd_execute(Interpreter& interp, const SimdOp& op) {
  const FpEnv env = FpEnv::from_fpcr(interp.cpu.fpcr);
  // Puts the host's floating-point state in line with the guest's FPCR, and has to outlive the
  // visit, because the lane rules compute on the host's unit.
  HostFpScope scope(env);
  std::visit(Exec{interp.cpu, env}, op);
}

template <typename Alternative>
void simd_execute_one(Interpreter& interp, const Alternative& op) {
  // Does the work of simd_execute for a caller that already knows the operation type, without the
  // variant dispatch.
  const FpEnv env = FpEnv::from_fpcr(interp.cpu.fpcr);
  HostFpScope scope(env);
  Exec{interp.cpu, env}(op);
}
// The template body is visible only in this source file, so a further operation type needs its own
// line here before other files can link against it.
template void simd_execute_one(Interpreter&, const simd::Three&);
template void simd_execute_one(Interpreter&, const simd::Two&);
template void simd_execute_one(Interpreter&, const simd::Shift&);
template void simd_execute_one(Interpreter&, const simd::Elem&);

void simd_execute_fp_three(Interpreter& interp, ThreeOp op, unsigned esize, bool q, unsigned rd, unsigned rn,
                           unsigned rm) {
  const FpEnv env = FpEnv::from_fpcr(interp.cpu.fpcr);
  HostFpScope scope(env);
  auto& v = interp.cpu.v;
  // Register numbers index v directly, without the & 31 that load and store apply, so they must be
  // below 32 already.
  simd_fp::three_vector(op, esize, width_of(q) / esize, v[rn], v[rm], v[rd], env);
}

uint64_t simd_int_lane_op(ThreeOp op, unsigned esize, uint64_t a, uint64_t b, uint64_t d, FpEnv env) {
  HostFpScope scope(env);
  // Operands are masked first because int_lane compares all 64 bits. Floating-point operations are
  // accepted as well, which is why a host scope is opened.
  return lane_op(op, esize, a & lane_mask(esize), b & lane_mask(esize), d & lane_mask(esize), env);
}

uint64_t simd_fp_lane_op(ThreeOp op, unsigned esize, uint64_t a, uint64_t b, uint64_t d, FpEnv env) {
  HostFpScope scope(env);
  // The result is cut to 4 bytes for singles and otherwise kept at 8; the operands are passed on
  // as they come.
  return simd_fp::three(op, esize, a, b, d, env) & lane_mask(esize == 4 ? 4 : 8);
}

// Uses the same halving as reduce, with the combining step supplied by the caller. No HostFpScope
// is opened here, so a combine that needs one must find it open or open its own. count must be at
// least 1.
uint64_t simd_reduce_halves(const uint64_t* lanes, size_t count, LaneCombine combine, unsigned esize, FpEnv env) {
  if (count == 1) return lanes[0];
  const size_t k = count / 2;
  return combine(simd_reduce_halves(lanes, k, combine, esize, env),
                 simd_reduce_halves(lanes + k, count - k, combine, esize, env), esize, env);
}

}  // namespace qv::lift
