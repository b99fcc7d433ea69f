// The AdvSIMD calls the emitter writes: a lane executor of the operation where the runtime header
// has one, the generic executor elsewhere; and, compiled with gcc and clang (strict and under
// UBSan), every lane executor the encoding walk reaches against the generic executor it stands
// for, on registers full of floating-point specials under every FPCR rounding mode, FZ and DN.

#include <gtest/gtest.h>

#include <set>

#include "libs/qv-lift/tests/posix/c_build.h"
#include "qv-lift/emit.h"
#include "qv-lift/emit_text.h"
#include "qv-lift/runtime_header.h"

namespace qv::lift {
namespace {

std::string simd_emitted(uint32_t word) {
  static const ScannedFunction empty;
  std::string out;
  emit_instruction(out, decode_a64(word, 0x1000), 0x1000, empty, nullptr);
  return out;
}

TEST(EmitSimd, LaneExecutorOrGenericCall) {
  const struct {
    uint32_t word;
    const char* call;
  } rows[] = {
      {0x4e20cc86, "qv_v3_fmla_32(cpu, 6, 4, 0, 16);"},     // fmla v6.4s, v4.4s, v0.4s
      {0x4e25c400, "qv_v3_fmaxnm_32(cpu, 0, 0, 5, 16);"},   // fmaxnm v0.4s, v0.4s, v5.4s
      {0x4ea18442, "qv_v3_add_32(cpu, 2, 2, 1, 16);"},      // add v2.4s, v2.4s, v1.4s
      {0x4ea51ca6, "qv_v3_orr_64(cpu, 6, 5, 5, 16);"},      // mov v6.16b, v5.16b
      {0x5ee23c20, "qv_v3_cmge_64(cpu, 0, 1, 2, 8);"},      // cmge d0, d1, d2
      {0x7ea2d420, "qv_v3_fabd_32(cpu, 0, 1, 2, 4);"},      // fabd s0, s1, s2
      {0x6ee0b841, "qv_v2_neg_64(cpu, 1, 2, 16);"},         // neg v1.2d, v2.2d
      {0x2ea0f883, "qv_v2_fneg_32(cpu, 3, 4, 8);"},         // fneg v3.2s, v4.2s
      {0x4ee0f883, "qv_v2_fabs_64(cpu, 3, 4, 16);"},        // fabs v3.2d, v4.2d
      {0x6e609883, "qv_v2_cmle0_16(cpu, 3, 4, 16);"},       // cmle v3.8h, v4.8h, #0
      {0x6f3d0446, "qv_vs_ushr_32(cpu, 6, 2, 3, 16);"},     // ushr v6.4s, v2.4s, #3
      {0x4f135467, "qv_vs_shl_16(cpu, 7, 3, 3, 16);"},      // shl v7.8h, v3.8h, #3
      {0x0f091441, "qv_vs_ssra_8(cpu, 1, 2, 7, 8);"},       // ssra v1.8b, v2.8b, #7
      // A shift by the element width, and operations without a lane executor.
      {0x6f200446, "qv_v_shift(cpu, 6, 2, 1, 4, 32, 1, 0);"},  // ushr v6.4s, v2.4s, #32
      {0x0f081441, "qv_v_shift(cpu, 1, 2, 2, 1, 8, 0, 0);"},   // ssra v1.8b, v2.8b, #8
      {0x4ea24420, "qv_v_three(cpu, 0, 1, 2, 25, 4, 1, 0);"},  // sshl v0.4s, v1.4s, v2.4s
      {0x4e22fc20, "qv_v_three(cpu, 0, 1, 2, 81, 4, 1, 0);"},  // frecps v0.4s, v1.4s, v2.4s
      {0x4ea2bc20, "qv_v_three(cpu, 0, 1, 2, 27, 4, 1, 0);"},  // addp v0.4s, v1.4s, v2.4s
  };
  for (const auto& row : rows) {
    const std::string text = simd_emitted(row.word);
    EXPECT_NE(text.find(row.call), std::string::npos) << std::hex << row.word << "\n" << text;
  }
}

// ---- lane executors against the generic ones ----------------------------------------------

struct Field {
  int lsb;
  int width;
};

// Encoding classes with the fields walked exhaustively; registers are fixed at d3, n4, m5 so
// that the directed states below can place their operands, and the three-register classes
// also run with one register for all three.
struct Family {
  uint32_t fixed;
  std::vector<Field> walk;
  bool rm;                                   // bits 16 to 20 name Vm
  bool (*keep)(uint32_t word) = nullptr;     // a sample of the walk, where it is long
};

// Shifts by 0, 1, a middle amount and the largest of each element size, both directions.
bool edge_shift(uint32_t word) {
  const uint32_t v = (word >> 16) & 0x7f;  // immh:immb, from esize to twice it
  uint32_t bits = 8;
  while (bits * 2 <= v) bits *= 2;
  const uint32_t k = v - bits;
  return k == 0 || k == 1 || k == bits / 2 + 1 || k == bits - 1;
}

const Field Q{30, 1}, U{29, 1}, Size{22, 2};
const std::vector<Family> kFamilies = {
    {0x0e200400, {Q, U, Size, {11, 5}}, true},   // three same
    {0x5e200400, {U, Size, {11, 5}}, true},      // three same scalar
    {0x0e200800, {Q, U, Size, {12, 5}}, false},  // two-register misc
    {0x5e200800, {U, Size, {12, 5}}, false},     // two-register misc scalar
    {0x0f000400, {Q, U, {11, 5}, {16, 7}}, false, edge_shift},  // shift by immediate
    {0x5f000400, {U, {11, 5}, {16, 7}}, false, edge_shift},
};

std::vector<uint32_t> walk(const Family& f) {
  int bits = 0;
  for (const auto& field : f.walk) bits += field.width;
  std::vector<uint32_t> words;
  for (uint32_t n = 0; n < (1u << bits); ++n) {
    uint32_t word = f.fixed, rest = n;
    for (const auto& field : f.walk) {
      word |= (rest & ((1u << field.width) - 1)) << field.lsb;
      rest >>= field.width;
    }
    words.push_back(word);
  }
  return words;
}

// rd 3, rn 4, rm 5; or all three 6.
uint32_t registers(const Family& f, bool alias) {
  return alias ? 6 | 6 << 5 | (f.rm ? 6 << 16 : 0) : 3 | 4 << 5 | (f.rm ? 5 << 16 : 0);
}

// The C driver: state from a fixed xorshift seed, each lane drawn from random bits or the
// specials of one precision; directed lanes for the fused forms, where one rounding to float
// of a double sum is the fused result only off the midpoints between floats.
constexpr const char* kDriver = R"C(
static const qv_u64 specials32[] = {
    0x00000000u, 0x80000000u, 0x00000001u, 0x80000001u, 0x007FFFFFu, 0x00800000u, 0x80800000u,
    0x3F800000u, 0xBF800000u, 0x3F800001u, 0x3F7FFFFFu, 0x28000001u, 0xA8000001u, 0x28000000u,
    0x7F7FFFFFu, 0xFF7FFFFFu, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u, 0x7F800001u,
    0xFFA00000u, 0x33800000u, 0x4B000001u, 0x0DA24260u, 0x3EFFFFFFu};
static const qv_u64 specials64[] = {
    0x0ULL, 0x8000000000000000ULL, 0x1ULL, 0x000FFFFFFFFFFFFFULL, 0x0010000000000000ULL,
    0x3FF0000000000000ULL, 0xBFF0000000000000ULL, 0x3FE0000000000000ULL, 0x3FF0000000000001ULL,
    0x7FEFFFFFFFFFFFFFULL, 0x7FF0000000000000ULL, 0xFFF0000000000000ULL, 0x7FF8000000000000ULL,
    0x7FF0000000000001ULL, 0xFFF4000000000000ULL, 0x3CA0000000000000ULL, 0x0360000000000000ULL};
static qv_u64 seed = 0x9E3779B97F4A7C15ULL;
static qv_u64 next(void)
{
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
}

static void fill(Cpu *c, unsigned round)
{
    unsigned r, h;
    for (r = 0; r < 32; r++) {
        unsigned kind = (unsigned)(next() % 3u);
        for (h = 0; h < 2; h++) {
            qv_u64 x = next();
            if (kind == 1)
                x = specials32[next() % (sizeof specials32 / sizeof specials32[0])] |
                    specials32[next() % (sizeof specials32 / sizeof specials32[0])] << 32;
            else if (kind == 2)
                x = specials64[next() % (sizeof specials64 / sizeof specials64[0])];
            c->v[r][h] = x;
        }
    }
    c->fpcr = (qv_u64)(round & 15u) << 22;
    if (round % 3u == 0) { /* (1 + 2^-23)(1 - 2^-24) plus small addends: midpoints with and without error */
        c->v[4][0] = 0xBF8000013F800001ULL;
        c->v[4][1] = 0x3F8000013F800001ULL;
        c->v[5][0] = c->v[5][1] = 0x3F7FFFFF3F7FFFFFULL;
        c->v[3][0] = 0xA800000128000001ULL;
        c->v[3][1] = 0x0000000128000000ULL;
    }
}

int main(void)
{
    static Cpu lane, generic;
    unsigned f, round, failures = 0, cases = 0;
    for (f = 0; f < sizeof forms / sizeof forms[0]; f++) {
        for (round = 0; round < 96; round++) {
            fill(&lane, round);
            generic = lane;
            forms[f].lane(&lane);
            forms[f].generic(&generic);
            cases++;
            if (memcmp(lane.v, generic.v, sizeof lane.v) != 0 && failures++ < 20) {
                unsigned r;
                for (r = 0; r < 32; r++)
                    if (memcmp(lane.v[r], generic.v[r], 16) != 0)
                        printf("%08x fpcr %llx: v%u lane %016llx%016llx generic %016llx%016llx\n", forms[f].word,
                               (unsigned long long)lane.fpcr, r, (unsigned long long)lane.v[r][1],
                               (unsigned long long)lane.v[r][0], (unsigned long long)generic.v[r][1],
                               (unsigned long long)generic.v[r][0]);
            }
        }
    }
    printf("%s %u forms %u cases %u failures\n", failures ? "FAILED" : "ok", f, cases, failures);
    return failures != 0;
}
)C";

TEST(EmitSimd, LaneExecutorsMatchTheGenericOnes) {
  if (!testing::c_compilers_available()) GTEST_SKIP() << "gcc or clang-14 missing";
  std::string forms, table;
  std::set<std::string> executors;
  size_t n = 0;
  for (const auto& family : kFamilies) {
    for (uint32_t base : walk(family)) {
      for (bool alias : {false, true}) {
        if ((alias && !family.rm) || (family.keep && !family.keep(base))) continue;
        const uint32_t word = base | registers(family, alias);
        const Instruction i = decode_a64(word, 0x1000);
        if (i.kind != Kind::Simd) continue;
        const std::string text = simd_emitted(word);
        if (text.find("qv_v_") != std::string::npos) continue;  // no lane executor
        const auto call = text.find("qv_v", text.find("*/"));
        executors.insert(text.substr(call, text.find('(', call) - call));
        forms += fmt::format("static void lane{0}(Cpu *cpu)\n{{\n{1}}}\nstatic void generic{0}(Cpu *cpu)\n{{\n    {2}\n}}\n",
                             n, text, emit_detail::simd_generic_call(i.simd));
        table += fmt::format("    {{ 0x{:08x}u, lane{}, generic{} }},\n", word, n, n);
        ++n;
      }
    }
  }
  // Every operation with an executor, at each size the walk reaches.
  EXPECT_GE(executors.size(), 150u);
  for (const char* name : {"qv_v3_fmla_32", "qv_v3_fmls_64", "qv_v3_fminnm_64", "qv_v3_facgt_32", "qv_v3_bif_64",
                           "qv_v3_sabd_8", "qv_v2_cmle0_16", "qv_v2_fabs_64", "qv_vs_sshr_64", "qv_vs_usra_8"})
    EXPECT_TRUE(executors.contains(name)) << name;

  const std::string program = "#include \"qv_aarch64.h\"\n\n" + forms +
                              "static const struct { unsigned word; void (*lane)(Cpu *); void (*generic)(Cpu *); } forms[] = {\n" +
                              table + "};\n" + kDriver;
  const auto runs = testing::build_and_run_c("lanes", {{"qv_aarch64.h", std::string(runtime_header_text())}, {"lanes.c", program}},
                                             "lanes.c");
  for (const auto& run : runs) {
    ASSERT_TRUE(run.built) << run.config << ":\n" << run.compile_log.substr(0, 4000);
    EXPECT_EQ(run.status, 0) << run.config << ":\n" << run.output.substr(0, 4000);
    EXPECT_EQ(run.output.rfind("ok ", 0), 0u) << run.config << ":\n" << run.output.substr(0, 4000);
  }
}

}  // namespace
}  // namespace qv::lift
