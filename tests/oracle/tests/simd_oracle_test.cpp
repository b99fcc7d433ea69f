// The AdvSIMD executor against qemu-aarch64: every encoding the decoder takes
// in each instruction class, with random registers and 128-bit inputs rich
// in floating-point specials, under random FPCR rounding modes and FZ/DN.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "qv-lift/simd.h"
#include "qv-lift/simd_decode.h"
#include "qv-lift/simd_memory.h"
#include "tests/oracle/oracle.h"
#include "tests/oracle/values.h"

namespace qv::oracle {
namespace {

using lift::SimdOp;

// Bits lsb to lsb + width - 1 of a 32-bit word. Width has to stay below 32, since the users
// compute 1u << width.
struct Field {
  int lsb;
  int width;
};

// One instruction class: its fixed bits, the fields walked exhaustively
// (they select the operation) and the fields drawn at random (registers,
// lane indices, immediates).
struct Family {
  // Goes into the labels only; nothing selects on it.
  const char* name;
  // Has to be zero wherever walk or random has a field, because values are ORed in and cannot
  // clear a bit.
  uint32_t fixed;
  // Each field multiplies the number of words by 2^width, so wide fields belong in random instead.
  std::vector<Field> walk;
  std::vector<Field> random;
};

const Field Q{30, 1}, U{29, 1}, Size{22, 2}, Rd{0, 5}, Rn{5, 5}, Rm{16, 5};

// An entry may overlap another class or cover unallocated words: generate_simd_cases keeps
// whatever the decoder accepts as Simd and drops the rest. Within one entry the fields must not
// overlap, or two values would be ORed together.
const std::vector<Family> kFamilies = {
    {"three same", 0x0e200400, {Q, U, Size, {11, 5}}, {Rd, Rn, Rm}},
    {"three same scalar", 0x5e200400, {U, Size, {11, 5}}, {Rd, Rn, Rm}},
    {"three different", 0x0e200000, {Q, U, Size, {12, 4}}, {Rd, Rn, Rm}},
    {"two-register misc", 0x0e200800, {Q, U, Size, {12, 5}}, {Rd, Rn}},
    {"two-register misc scalar", 0x5e200800, {U, Size, {12, 5}}, {Rd, Rn}},
    {"across lanes", 0x0e300800, {Q, U, Size, {12, 5}}, {Rd, Rn}},
    {"scalar pairwise", 0x5e300800, {U, Size, {12, 5}}, {Rd, Rn}},
    {"shift by immediate", 0x0f000400, {Q, U, {19, 4}, {11, 5}}, {{16, 3}, Rd, Rn}},
    {"shift by immediate scalar", 0x5f000400, {U, {19, 4}, {11, 5}}, {{16, 3}, Rd, Rn}},
    {"multiply by element", 0x0f000000, {Q, U, Size, {12, 4}}, {{11, 1}, {20, 2}, {16, 4}, Rd, Rn}},
    {"multiply by element scalar", 0x5f000000, {U, Size, {12, 4}}, {{11, 1}, {20, 2}, {16, 4}, Rd, Rn}},
    {"copy", 0x0e000400, {Q, U, {16, 5}, {11, 4}}, {Rd, Rn}},
    {"scalar copy", 0x5e000400, {U, {16, 5}, {11, 4}}, {Rd, Rn}},
    {"extract", 0x2e000000, {Q, {11, 4}}, {Rd, Rn, Rm}},
    {"table lookup", 0x0e000000, {Q, {13, 2}, {12, 1}}, {Rd, Rn, Rm}},
    {"permute", 0x0e000800, {Q, Size, {12, 3}}, {Rd, Rn, Rm}},
    {"modified immediate", 0x0f000400, {Q, U, {12, 4}, {11, 1}}, {{16, 3}, {5, 5}, Rd}},
};

// Draws per walked word. The draw number is also the index that random_state passes on to
// random_fpcr.
constexpr int kCasesPerEncoding = 4;

uint32_t random_fields(uint32_t word, const std::vector<Field>& fields, std::mt19937_64& rng) {
  // One generator call per field, masked to its width: a 5-bit field keeps rng() & 0x1f. The field
  // must still be clear in word.
  for (const auto& f : fields) word |= static_cast<uint32_t>(rng() & ((1u << f.width) - 1)) << f.lsb;
  return word;
}

// Every walked-field combination of a family, as words with those fields set.
std::vector<uint32_t> walk(const Family& family) {
  // Starts from the fixed bits alone and crosses the list with one field at a time. For "three
  // same" it grows 1, 2, 4, 16, 512, as the widths are 1, 1, 2 and 5. A family without walked
  // fields would give just its fixed word.
  std::vector<uint32_t> words{family.fixed};
  for (const auto& f : family.walk) {
    std::vector<uint32_t> next;
    for (uint32_t w : words)
      for (uint32_t v = 0; v < (1u << f.width); ++v) next.push_back(w | v << f.lsb);
    words = std::move(next);
  }
  return words;
}

// Only x, v and fpcr are drawn; the other fields keep the defaults of MachineState.
MachineState random_state(std::mt19937_64& rng, int index) {
  MachineState s;
  // About one register in three gets a value below 0x10000, so small numbers turn up beside full
  // 64-bit ones.
  for (auto& x : s.x) x = rng() % 3 == 0 ? rng() & 0xffff : rng();
  for (auto& v : s.v) v = random_vector(rng);
  s.fpcr = random_fpcr(rng, index);
  return s;
}

// Names every operation the records carry ("Three.FAdd"), for the coverage check.
std::string form_of(const SimdOp& op) {
  // The strings must match those built by expect_ops in the coverage check, "variant.operation" or
  // the bare variant name. A record's op member is tried before kind, and records with neither
  // give the bare name.
  return std::visit(
      [](const auto& o) -> std::string {
        std::string variant(lift::simd_op_name(SimdOp{o}));
        if constexpr (requires { o.op; }) return variant + "." + std::string(lift::op_name(o.op));
        else if constexpr (requires { o.kind; }) return variant + "." + std::string(lift::op_name(o.kind));
        else return variant;
      },
      op);
}

// The two vectors run in parallel: labels[i] describes cases[i], so both are pushed together.
struct Generated {
  std::vector<OracleCase> cases;
  std::vector<std::string> labels;  // word and record text, for failure messages
};

Generated generate_simd_cases() {
  Generated g;
  // The fixed seed makes a failure repeatable. All draws share this one generator, so adding or
  // removing a draw changes every case after it.
  std::mt19937_64 rng(0x5eed0001);
  for (const auto& family : kFamilies) {
    for (uint32_t base : walk(family)) {
      for (int k = 0; k < kCasesPerEncoding; ++k) {
        // Random fields may make an encoding invalid (an index bit that must be clear): try a few.
        for (int attempt = 0; attempt < 4; ++attempt) {
          uint32_t word = random_fields(base, family.random, rng);
          auto d = lift::decode_simd(word);
          // A refused word uses up one attempt. After four the draw is dropped silently, which is
          // how unallocated walked words disappear; the coverage check in the test notices if a
          // whole operation is lost that way.
          if (d.kind != lift::Kind::Simd) continue;
          OracleCase c;
          c.start = random_state(rng, k);
          c.words = {word};
          g.cases.push_back(std::move(c));
          g.labels.push_back(fmt::format("{} {:#010x} {}", family.name, word, lift::simd_op_text(d.op)));
          break;
        }
      }
    }
  }
  return g;
}

std::string describe_start(const OracleCase& c, const SimdOp& op) {
  std::string out = fmt::format("fpcr {:#x}\n", c.start.fpcr);
  // The set sorts the registers and prints one used twice only once. rd is included because some
  // operations, such as FMLA, also read their destination.
  std::set<unsigned> regs;
  std::visit(
      [&](const auto& o) {
        if constexpr (requires { o.rd; }) regs.insert(o.rd);
        if constexpr (requires { o.rn; }) regs.insert(o.rn);
        if constexpr (requires { o.rm; }) regs.insert(o.rm);
      },
      op);
  // The high half comes first, so the line reads as one 128-bit number.
  for (unsigned r : regs) out += fmt::format("v{} = {:016x}:{:016x}\n", r, c.start.v[r & 31][1], c.start.v[r & 31][0]);
  return out;
}

class SimdOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!oracle_available()) GTEST_SKIP() << "aarch64-linux-gnu-gcc or qemu-aarch64 is not installed";
  }
};

TEST_F(SimdOracle, EveryDecodedFormMatchesQemu) {
  Generated g = generate_simd_cases();
  // Guards against a pass that compared next to nothing because the decoder refused most words.
  ASSERT_GT(g.cases.size(), 1000u);
  auto oracle = run_oracle(g.cases);
  ASSERT_TRUE(oracle) << oracle.error().text();

  // One interpreter serves all cases. reset_to must run before each, or registers left by the
  // previous case would show up as differences.
  auto interp = interpreter_for(g.cases[0]);
  ASSERT_TRUE(interp) << interp.error().text();
  std::set<std::string> forms;
  int failures = 0;
  for (size_t i = 0; i < g.cases.size(); ++i) {
    const auto& c = g.cases[i];
    ASSERT_TRUE(reset_to(*interp, c));
    auto d = lift::decode_simd(c.words[0]);
    lift::simd_execute(*interp, d.op);
    forms.insert(form_of(d.op));
    std::string diff = compare_outcomes((*oracle)[i], outcome_of(*interp));
    // The counter moves for every mismatch but only the first 25 are printed: with 40 mismatches
    // there are 25 reports, and the check after the loop still shows 40.
    if (!diff.empty() && ++failures <= 25) ADD_FAILURE() << g.labels[i] << "\n" << describe_start(c, d.op) << diff;
  }
  EXPECT_EQ(failures, 0) << "of " << g.cases.size() << " cases";

  // Every operation of every family came up at least once.
  std::vector<std::string> missing;
  // The argument first only supplies the enum type. count_to is the highest value tried, not a
  // count, so 87 tries 88 values. An operation numbered above it goes unchecked until the bound is
  // raised.
  auto expect_ops = [&](std::string_view variant, auto first, int count_to) {
    using E = decltype(first);
    for (int n = 0; n <= count_to; ++n) {
      std::string_view name = lift::op_name(static_cast<E>(n));
      // Numbers without an operation are named "?" and skipped, so gaps in an enum are harmless.
      if (name == "?") continue;
      std::string form = fmt::format("{}.{}", variant, name);
      if (!forms.contains(form)) missing.push_back(form);
    }
  };
  expect_ops("Three", lift::ThreeOp{}, 87);
  expect_ops("Two", lift::TwoOp{}, 94);
  expect_ops("Shift", lift::ShiftOp{}, 13);
  expect_ops("Long", lift::LongOp{}, 7);
  expect_ops("Perm", lift::PermOp{}, 5);
  expect_ops("Elem", lift::ElemOp{}, 67);
  expect_ops("Across", lift::AcrossOp{}, 67);
  expect_ops("Imm", lift::ImmKind{}, 2);
  // These are expected under the bare variant name, without an operation.
  for (const char* v : {"DupElem", "DupGen", "InsGen", "InsElem", "ToGp", "DupScalar", "Ext", "Tbl"})
    if (!forms.contains(v)) missing.push_back(v);
  EXPECT_TRUE(missing.empty()) << fmt::format("{}", fmt::join(missing, ", "));
}

// Inputs at the edges random draws seldom reach: estimate overflow by
// rounding mode, tininess before rounding under FZ, the halved fused step.
TEST_F(SimdOracle, BoundaryCasesMatchQemu) {
  struct Boundary {
    const char* what;
    uint32_t word;
    lift::VReg v0, v1, v2;
  };
  // The first argument is the lowest lane: a = 1, b = 2 gives the low half 0x0000000200000001. The
  // cast comes before the shift because shifting a 32-bit value by 32 is undefined.
  auto singles = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return lift::VReg{a | uint64_t{b} << 32, c | uint64_t{d} << 32};
  };
  // The frsqrts row must stay first, as the last check reads outcome 0. Its lane 0 multiplies
  // -2^64 by 1.5 * 2^64: the magnitude 1.5 * 2^128 is beyond single precision, but half of it, 1.5
  // * 2^127, is 0x7f400000.
  const Boundary kCases[] = {
      {"frsqrts v0.4s, v1.4s, v2.4s: (3 + a*b) / 2 is finite though 3 + a*b is not", 0x4ea2fc20, {},
       singles(0xdf800000, 0x5f800000, 0xff000000, 0x00000001), singles(0x5fc00000, 0xdfc00000, 0x7f000000, 0x7f800000)},
      {"frecpe v0.4s, v1.4s: tiny inputs overflow by rounding mode", 0x4ea1d820, {},
       singles(0x00000001, 0x80000001, 0x000fffff, 0x00200000), {}},
      {"frecpe v0.4s, v1.4s: large inputs under FZ", 0x4ea1d820, {},
       singles(0x7e800000, 0xfe800000, 0x7e7fffff, 0x00400000), {}},
      {"frecpe v0.2d, v1.2d", 0x4ee1d820, {}, {0x0000000000000001, 0xffe0000000000000}, {}},
      {"fcvtn v0.2s, v1.2d: rounds up to the smallest normal", 0x0e616820, {},
       {0x380fffffffffffff, 0xb80ffffff0000000}, {}},
      {"fmul v0.4s, v1.4s, v2.4s: tininess before rounding", 0x6e22dc20, {},
       singles(0x3f7fffff, 0xbf7fffff, 0x3f800001, 0x00800000), singles(0x00800000, 0x00800000, 0x007fffff, 0x3f000000)},
      {"frintx v0.4s, v1.4s", 0x6e219820, {}, singles(0x40200000, 0xc0200000, 0x3f000000, 0xbe99999a), {}},
      {"fmla v0.2d, v1.2d, v2.2d: QNaN addend with inf * 0", 0x4e62cc20, {0x7ff8000000000001, 0x3ff0000000000000},
       {0x7ff0000000000000, 0x7ff0000000000002}, {0, 0x4000000000000000}},
      {"fmaxnmv s0, v1.4s", 0x6e30c820, {}, singles(0x7fc00000, 0x3f800000, 0x40000000, 0x7fc00001), {}},
  };
  // Bits 22 and 23 hold the rounding mode, bit 24 is FZ and bit 25 is DN. Zero must stay first,
  // since the final check expects round to nearest.
  const uint64_t kFpcrs[] = {0, 1 << 22, 2 << 22, 3 << 22, 1 << 24, 1 << 24 | 1 << 22, 1 << 24 | 2 << 22, 3 << 24 | 3 << 22};
  std::vector<OracleCase> cases;
  std::vector<std::string> labels;
  for (const auto& b : kCases) {
    for (uint64_t fpcr : kFpcrs) {
      OracleCase c;
      c.start.v[0] = b.v0;
      c.start.v[1] = b.v1;
      c.start.v[2] = b.v2;
      c.start.fpcr = fpcr;
      c.words = {b.word};
      cases.push_back(c);
      labels.push_back(fmt::format("{} (fpcr {:#x})", b.what, fpcr));
    }
  }
  auto oracle = run_oracle(cases);
  ASSERT_TRUE(oracle) << oracle.error().text();
  auto interp = interpreter_for(cases[0]);
  ASSERT_TRUE(interp);
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(reset_to(*interp, cases[i]));
    auto d = lift::decode_simd(cases[i].words[0]);
    // These words are written by hand, so the kind is checked before d.op is used.
    ASSERT_EQ(d.kind, lift::Kind::Simd) << labels[i];
    lift::simd_execute(*interp, d.op);
    EXPECT_EQ(compare_outcomes((*oracle)[i], outcome_of(*interp)), "") << labels[i];
  }
  // The halved fused step stays finite where rounding 3 + a*b first would overflow.
  EXPECT_EQ((*oracle)[0].state.v[0][0] & 0xffffffff, 0x7f400000u);
}

// Structure loads and stores, with the base and post-index registers in the data area.
TEST_F(SimdOracle, StructureLoadsAndStoresMatchQemu) {
  std::mt19937_64 rng(0x5eed0002);
  // The random lists are empty because the registers are chosen in the loop, where the base must
  // be given a usable address.
  const Family kMem[] = {
      {"multiple structures", 0x0c000000, {Q, {22, 1}, {12, 4}, {10, 2}}, {}},
      {"multiple structures, post-index", 0x0c800000, {Q, {22, 1}, {12, 4}, {10, 2}}, {}},
      {"single structure", 0x0d000000, {Q, {22, 1}, {21, 1}, {12, 4}, {10, 2}}, {}},
      {"single structure, post-index", 0x0d800000, {Q, {22, 1}, {21, 1}, {12, 4}, {10, 2}}, {}},
  };
  Generated g;
  std::set<std::string> shapes;
  for (const auto& family : kMem) {
    const bool post = family.fixed & 0x00800000;
    for (uint32_t base : walk(family)) {
      for (int k = 0; k < 3; ++k) {
        const unsigned rt = rng() % 32, rn = rng() % 32;
        // In the post-index forms 31 means a step by the transfer size, so the first draw takes
        // that form and the others a step register. Without post-index the field has to be zero.
        const unsigned rm = post ? (k == 0 ? 31 : rng() % 31) : 0;
        const uint32_t word = base | rt | rn << 5 | rm << 16;
        auto d = lift::decode_simd(word);
        if (d.kind != lift::Kind::SimdMem) continue;
        OracleCase c;
        c.start = random_state(rng, 0);
        // The highest offset is 0x100 + 63 * 8 = 0x2f8. The largest transfer, four 16-byte
        // registers, then ends at 0x338, inside the 0x400 random bytes.
        const uint64_t address = kDataBase + 0x100 + (rng() % 64) * 8;
        // Base register 31 means sp, which is kept 16-byte aligned: 0x108 becomes 0x100.
        if (rn == 31) c.start.sp = address & ~uint64_t{15};
        else c.start.x[rn] = address;
        // Skipped when step and base are the same register, as it would overwrite the address.
        if (rm != 31 && rm != rn) c.start.x[rm] = rng() % 512;
        c.data.resize(0x400);
        for (auto& b : c.data) b = static_cast<uint8_t>(rng());
        c.words = {word};
        shapes.insert(lift::struct_shape_text(d.mem.shape, 0));
        g.labels.push_back(fmt::format("{} {:#010x} rt {} rn {} regs {} selem {} esize {}", family.name, word, rt, rn,
                                       d.mem.regs, d.mem.selem, d.mem.esize));
        g.cases.push_back(std::move(c));
      }
    }
  }
  ASSERT_GT(g.cases.size(), 200u);
  // Three distinct shape texts must come up over the whole walk.
  EXPECT_EQ(shapes.size(), 3u);
  auto oracle = run_oracle(g.cases);
  ASSERT_TRUE(oracle) << oracle.error().text();
  auto interp = interpreter_for(g.cases[0]);
  ASSERT_TRUE(interp);
  int failures = 0;
  for (size_t i = 0; i < g.cases.size(); ++i) {
    ASSERT_TRUE(reset_to(*interp, g.cases[i]));
    auto d = lift::decode_simd(g.cases[i].words[0]);
    const auto fault = lift::simd_memory(*interp, d.mem);
    // Every address was chosen inside the data area, so a fault is itself an error and stops the
    // test.
    ASSERT_FALSE(fault) << g.labels[i] << ": " << lift::describe(*fault);
    std::string diff = compare_outcomes((*oracle)[i], outcome_of(*interp));
    if (!diff.empty() && ++failures <= 25) ADD_FAILURE() << g.labels[i] << "\n" << diff;
  }
  EXPECT_EQ(failures, 0) << "of " << g.cases.size() << " cases";
}

}  // namespace
}  // namespace qv::oracle
