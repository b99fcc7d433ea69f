#include "qv-lift/jump_table.h"

#include <random>

#include <gtest/gtest.h>

#include "a64_words.h"

namespace {

using namespace qv::lift;
using namespace qv::lift::testing::a64;

constexpr uint64_t kBase = 0x100;     // nop words 0x100..0x1EF are the targets, 0x1F0..0x1FF zero
constexpr uint64_t kDefault = 0x200;  // ret
constexpr uint64_t kTable = 0x300;
constexpr uint64_t kBr = 0x18;

// cmp w1, #limit; b.<cond> default; adr x11, table; ldr w10, [x11, w1, uxtw]; adr x9, base;
// add x8, x9, w10, <option> #amount; br x8
struct Fixture {
  uint32_t cond = kHi;
  uint32_t limit = 5;
  uint32_t size = 4;
  uint32_t option = 6;  // SXTW
  uint32_t amount = 2;
  std::vector<int32_t> values = {0, 1, 2, 0, 1, 2};
};

Text build(const Fixture& f) {
  Text t(0x300 + 4 * 2100);
  t.put(0x00, cmp_w(1, f.limit));
  // B.LS/B.LO branch to the table code (here the next word), B.HI/B.HS to the default.
  t.put(0x04, bcond(0x04, f.cond == kLs || f.cond == kLo ? 0x08 : kDefault, f.cond));
  t.put(0x08, adr(0x08, 11, kTable));
  t.put(0x0C, ldr_index(f.size, 10, 11, 1));
  t.put(0x10, adr(0x10, 9, kBase));
  t.put(0x14, add_ext(8, 9, 10, f.option, f.amount));
  t.put(kBr, br(8));
  t.fill(kBase, 0x1F0, kNop);
  t.put(kDefault, kRet);
  for (size_t j = 0; j < f.values.size(); ++j)
    t.put_entry(kTable + f.size * j, f.size, static_cast<uint32_t>(f.values[j]));
  return t;
}

std::optional<JumpTable> recover(const Text& t, uint64_t br_at = kBr, std::span<const Segment> segments = {}) {
  const auto window = decode_window(t.bytes, br_at, br_at);
  return recover_jump_table(t.bytes, segments, RegisterConstants{}, window);
}

TEST(JumpTable, RangeCheckBoundsTheTable) {
  struct Case {
    const char* name;
    uint32_t cond, limit;
    std::optional<uint32_t> entries;
    uint64_t default_target;
  };
  const Case cases[] = {
      {"b.hi: limit + 1 entries", kHi, 5, 6, kDefault},
      {"b.hs: limit entries", kHs, 5, 5, kDefault},
      {"b.hs #0: no entries", kHs, 0, std::nullopt, 0},
      {"b.hi #2048: one too many", kHi, 2048, std::nullopt, 0},
      {"b.hs #2048: the largest table", kHs, 2048, 2048, kDefault},
      {"b.ls to the table code: default is the fall-through", kLs, 5, 6, 0x08},
      {"b.lo to the table code", kLo, 5, 5, 0x08},
      {"b.eq is no range check", kEq, 5, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f{.cond = c.cond, .limit = c.limit, .size = 1};
    f.values.assign(2100, 3);
    for (size_t j = 0; j < 6; ++j) f.values[j] = static_cast<int32_t>(j % 3);
    const auto jt = recover(build(f));
    ASSERT_EQ(jt.has_value(), c.entries.has_value());
    if (!jt) continue;
    EXPECT_EQ(jt->entries, *c.entries);
    EXPECT_EQ(jt->default_target, c.default_target);
  }
}

TEST(JumpTable, ReadsSortsAndMergesTargets) {
  const auto jt = recover(build(Fixture{}));
  ASSERT_TRUE(jt);
  const JumpTable want{.default_target = kDefault,
                       .targets = {kBase, kBase + 4, kBase + 8},
                       .table = kTable,
                       .base = kBase,
                       .entries = 6,
                       .signed_ = true,
                       .entry_size = 4,
                       .shift = 2};
  EXPECT_EQ(*jt, want);

  Fixture unsigned_bytes{.size = 1, .option = 2, .values = {9, 3, 3, 0, 1, 2}};
  const auto u = recover(build(unsigned_bytes));
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->signed_);
  EXPECT_EQ(u->entry_size, 1);
  EXPECT_EQ(u->targets, (std::vector<uint64_t>{kBase, kBase + 4, kBase + 8, kBase + 12, kBase + 36}));
}

TEST(JumpTable, OneBadEntryRefusesTheTable) {
  struct Case {
    const char* name;
    Fixture f;
    bool found;
  };
  const Case cases[] = {
      {"an entry on a zero word", {.values = {0, 1, 60, 0, 1, 2}}, false},
      {"an unaligned target", {.amount = 0, .values = {0, 4, 1, 0, 4, 8}}, false},
      {"a target beyond the text", {.values = {0, 1, 0x1000, 0, 1, 2}}, false},
      {"an eight-byte entry load", {.size = 8}, false},
      {"a negative target becomes 0, a readable word", {.values = {0, 1, -0x50, 0, 1, 2}}, true},
      {"a two-byte signed table", {.size = 2, .option = 5, .values = {0, 1, 2, 3, 4, 5}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto jt = recover(build(c.f));
    ASSERT_EQ(jt.has_value(), c.found);
    if (c.f.values[2] == -0x50) {
      EXPECT_EQ(jt->targets.front(), 0u);
    }
  }
}

TEST(JumpTable, TableInADataSegment) {
  Text t = build(Fixture{});
  t.put(0x08, movz(11, 1, 1));  // movz x11, #1, lsl #16: the table at 0x10000, past the text
  std::vector<uint8_t> rodata(64, 0);
  for (int j = 0; j < 6; ++j) rodata[4 * j] = static_cast<uint8_t>(5 - j);
  const Segment segments[] = {{0x8000, {}}, {0x10000, rodata}};
  const auto jt = recover(t, kBr, segments);
  ASSERT_TRUE(jt);
  EXPECT_EQ(jt->table, 0x10000u);
  EXPECT_EQ(jt->targets.back(), kBase + 20);
  EXPECT_FALSE(recover(t));  // without the segment the entries cannot be read
}

TEST(JumpTable, SequenceVariants) {
  // clang schedules frame setup between the CMP and its branch.
  Text t(0x600);
  const uint32_t words[] = {cmp_w(1, 5), 0xA9014FF4 /* stp x20, x19, [sp, #16] */, 0x910003FD /* mov x29, sp */,
                            bcond(0x0C, kDefault, kHi), mov_w(10, 1), adr(0x14, 11, kTable),
                            ldr_index(1, 12, 11, 10), adr(0x1C, 9, kBase), add_lsl(8, 9, 12, 2), br(8)};
  for (size_t i = 0; i < std::size(words); ++i) t.put(4 * i, words[i]);
  t.fill(kBase, 0x1F0, kNop);
  t.put(kDefault, kRet);
  for (int j = 0; j < 6; ++j) t.put_entry(kTable + j, 1, 5 - j);
  const uint64_t br_at = 4 * (std::size(words) - 1);
  const auto jt = recover(t, br_at);
  ASSERT_TRUE(jt);  // the range check on w1 covers the copy in w10
  EXPECT_EQ(jt->entries, 6u);
  EXPECT_FALSE(jt->signed_);  // the LSL form

  Text flags = t;
  flags.put(0x08, cmp_w(2, 3));  // a flag-setting instruction between CMP and B.HI
  EXPECT_FALSE(recover(flags, br_at));

  // A MOVK of the table register between its MOVZ and the load leaves it without a value.
  Text movz_table = build(Fixture{});
  const uint32_t movz_words[] = {movz(11, kTable), kNop, ldr_index(4, 10, 11, 1), adr(0x14, 9, kBase),
                                 add_ext(8, 9, 10, 6, 2), br(8)};
  for (size_t i = 0; i < std::size(movz_words); ++i) movz_table.put(0x08 + 4 * i, movz_words[i]);
  ASSERT_TRUE(recover(movz_table, 0x1C));
  EXPECT_EQ(recover(movz_table, 0x1C)->table, kTable);
  movz_table.put(0x0C, movk(11, 0, 1));
  EXPECT_FALSE(recover(movz_table, 0x1C));
}

// clang's x % 2^k: an AND with a low mask bounds the index, and no check or default remains.
TEST(JumpTable, LowMaskBoundsTheTable) {
  struct Case {
    const char* name;
    uint32_t mask_word;  // at 0x00, in place of the CMP
    uint32_t between;    // at 0x04, in place of the B.HI
    std::optional<uint32_t> entries;
  };
  const uint32_t and_w1_0xf = 0x12000C21, and_x1_0x7ff = 0x92402821, and_w1_0xfff = 0x12002C21;
  const uint32_t and_w1_0xe = 0x121F0821, ands_w1_0x7 = 0x72000821;
  const Case cases[] = {
      {"and w1, w1, #0xf: sixteen entries", and_w1_0xf, kNop, 16},
      {"ands w1, w1, #0x7", ands_w1_0x7, kNop, 8},
      {"and x1, x1, #0x7ff: the largest table", and_x1_0x7ff, kNop, 2048},
      {"and w1, w1, #0xfff: one table too large", and_w1_0xfff, kNop, std::nullopt},
      {"and w1, w1, #0xe is no low mask", and_w1_0xe, kNop, std::nullopt},
      {"a write of x1 after the mask", and_w1_0xf, add_imm(1, 1, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f{.size = 1};
    f.values.assign(2100, 3);
    Text t = build(f);
    t.put(0x00, c.mask_word);
    t.put(0x04, c.between);
    const auto jt = recover(t);
    ASSERT_EQ(jt.has_value(), c.entries.has_value());
    if (!jt) continue;
    EXPECT_EQ(jt->entries, *c.entries);
    EXPECT_EQ(jt->default_target, 0u);
    EXPECT_EQ(jt->targets, (std::vector<uint64_t>{kBase + 12}));
  }
}

// clang also masks an index its compare has bounded, to zero-extend it: the compare of the same
// value (a copy by MOV, or the same value under an AND that keeps the mask's bits) is the bound.
// A tighter compare of a value not known to be the index leaves the bound uncertain.
TEST(JumpTable, AMaskAfterATighterCompare) {
  struct Case {
    const char* name;
    uint32_t relation;  // at 0x00, before cmp w9
    uint32_t limit;     // cmp w9, #limit; b.hi default
    std::optional<uint32_t> entries;
    uint64_t default_target = kDefault;  // none (0) when the mask alone bounds the index
  };
  const uint32_t and_w9_w1_0xff = 0x12001C29, and_w9_w1_0xf = 0x12000C29, and_x1_0xff = 0x92401C21;
  const Case cases[] = {
      {"and w9, w1, #0xff: the remainder compared", and_w9_w1_0xff, 13, 14},
      {"mov w9, w1: a copy compared", mov_w(9, 1), 5, 6},
      {"w9 is some other value", kNop, 13, std::nullopt},
      {"and w9, w1, #0xf keeps fewer bits than the mask", and_w9_w1_0xf, 13, std::nullopt},
      {"a looser compare of another value leaves the mask", kNop, 300, 256, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Text t(0x300 + 4 * 2100);
    const uint32_t words[] = {c.relation, cmp_w(9, c.limit), bcond(0x08, kDefault, kHi), and_x1_0xff,
                              adr(0x10, 11, kTable), ldr_index(1, 10, 11, 1), adr(0x18, 9, kBase),
                              add_lsl(8, 9, 10, 2), br(8)};
    for (size_t i = 0; i < std::size(words); ++i) t.put(4 * i, words[i]);
    t.fill(kBase, 0x1F0, kNop);
    t.put(kDefault, kRet);
    for (uint32_t j = 0; j < 300; ++j) t.put_entry(kTable + j, 1, j % 50);
    const auto jt = recover(t, 4 * (std::size(words) - 1));
    ASSERT_EQ(jt.has_value(), c.entries.has_value());
    if (!jt) continue;
    EXPECT_EQ(jt->entries, *c.entries);
    EXPECT_EQ(jt->default_target, c.default_target);
  }
}

// The range check is the one on the straight line of code that reaches the load with the index
// unchanged, or one whose in-range branch leads onto that line; a CMP past a write of the index,
// or in the function in front whose branch goes elsewhere, bounds some other value.
TEST(JumpTable, RangeCheckOnThePathToTheLoad) {
  constexpr uint64_t kLoad = 0x10;
  struct Case {
    const char* name;
    std::vector<uint32_t> before;  // the words from 0x00 up to the load at 0x10
    uint64_t entry;                // the function's entry
    bool found;
  };
  const auto cmp_hi = [](uint32_t reg) { return std::vector<uint32_t>{cmp_w(reg, 5), bcond(0x04, kDefault, kHi)}; };
  const auto with = [](std::vector<uint32_t> words, std::initializer_list<uint32_t> more) {
    words.insert(words.end(), more);
    return words;
  };
  const Case cases[] = {
      {"nothing between", with(cmp_hi(1), {kNop, kNop}), 0, true},
      {"mov w12, w1: the copy's source is checked", with(cmp_hi(1), {mov_w(12, 1), kNop}), 0, true},
      {"add x1, x1, #1 writes the index", with(cmp_hi(1), {add_imm(1, 1, 1), kNop}), 0, false},
      {"ldr x1, [x1] writes the index", with(cmp_hi(1), {0xF9400021, kNop}), 0, false},
      {"ldr x2, [x1, #8]! writes the index back", with(cmp_hi(1), {0xF8408C22, kNop}), 0, false},
      {"a call may change w1", with(cmp_hi(1), {bl(0x08, kDefault), kNop}), 0, false},
      {"mov w12, w1 after a cmp of w12", with(cmp_hi(12), {mov_w(12, 1), kNop}), 0, false},
      {"str x1, [x2] keeps it", with(cmp_hi(1), {str_x(1, 2), kNop}), 0, true},
      // gcc's shrink-wrapped form: the default returns in front of the table code, which may be
      // a function start of its own; the write of w1 on the default path is not on the line.
      {"b.ls over the default", {cmp_w(1, 5), bcond(0x04, 0x10, kLs), movz(1, 0), kRet}, 0, true},
      {"b.ls over the default, the table code an entry", {cmp_w(1, 5), bcond(0x04, 0x10, kLs), movz(1, 0), kRet}, 0x10, true},
      {"b.ls to elsewhere", {cmp_w(1, 5), bcond(0x04, 0x08, kLs), movz(1, 0), kRet}, 0, false},
      // clang's unreachable default: no check of its own, the CMP in front guards other code.
      {"a cmp in the function in front", {cmp_w(1, 5), bcond(0x04, 0x0C, kLo), kRet, kRet}, 0x10, false},
      {"a b.hi check falling into the entry", with(cmp_hi(1), {kNop, kNop}), 0x0C, false},
      {"an entry behind the BR is no entry of it", with(cmp_hi(1), {kNop, kNop}), 0x100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Text t(0x300 + 4 * 16);
    std::vector<uint32_t> words = c.before;
    ASSERT_EQ(words.size(), kLoad / 4);
    const bool copies = words[2] == mov_w(12, 1);
    words.insert(words.end(), {ldr_index(1, 10, 11, copies ? 12 : 1), adr(0x14, 9, kBase), add_lsl(8, 9, 10, 2), br(8)});
    for (size_t i = 0; i < words.size(); ++i) t.put(4 * i, words[i]);
    t.fill(kBase, 0x1F0, kNop);
    t.put(kDefault, kRet);
    for (int j = 0; j < 6; ++j) t.put_entry(kTable + j, 1, 5 - j + 1);
    RegisterConstants constants;  // the table register's value comes from the function's start
    constants.set(11, kTable);
    const uint64_t br_at = 4 * (words.size() - 1);
    const auto window = decode_window(t.bytes, br_at, br_at);
    EXPECT_EQ(recover_jump_table(t.bytes, {}, constants, window, c.entry).has_value(), c.found);
  }
}

// A function whose table address comes from an ADRP among its first 64 instructions, outside
// the window before the BR.
struct FarAdrp {
  uint64_t add_at;  // where the ADD of the low 12 bits sits
  uint32_t add_rd;  // 9 (in place) or 10
};

Text far_adrp(const FarAdrp& f) {
  constexpr uint64_t kSeq = 0x200;
  Text t(0x2000);
  t.put(0x00, adrp(0x00, 9, 0x1000));
  t.fill(0x04, kSeq, kNop);
  t.put(f.add_at, add_imm(f.add_rd, 9, 0x80));
  const uint32_t seq[] = {cmp_w(1, 3), bcond(kSeq + 4, kDefault + 0x400, kHi), ldr_index(1, 10, f.add_rd, 1),
                          adr(kSeq + 12, 12, 0x500), add_ext(8, 12, 10, 4, 2), br(8)};
  for (size_t i = 0; i < std::size(seq); ++i) t.put(kSeq + 4 * i, seq[i]);
  t.fill(0x500, 0x540, kNop);
  t.put(kDefault + 0x400, kRet);
  for (int j = 0; j < 4; ++j) t.put_entry(0x1080 + j, 1, static_cast<uint32_t>(j + 1));  // the real table
  return t;
}

TEST(JumpTable, RegisterConstantsFromTheFunctionStart) {
  struct Case {
    const char* name;
    FarAdrp f;
  };
  const Case cases[] = {
      {"add x10, x9, #0x80 in the window", {0x1F0, 10}},
      {"add x9, x9, #0x80 among the first 64 and in the window", {0x90, 9}},
      {"add x9, x9, #0x80 after the first 64 instructions", {0x1F0, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Text t = far_adrp(c.f);
    const RegisterConstants constants = register_constants(t.bytes, 0, 64);
    EXPECT_EQ(constants.get(9), c.f.add_at < 0x100 && c.f.add_rd == 9 ? 0x1080u : 0x1000u);
    const uint64_t br_at = 0x214;
    const auto window = decode_window(t.bytes, 0x200, br_at);
    ASSERT_GT(window.front().address, 0u);  // the ADRP is not in the window
    const auto jt = recover_jump_table(t.bytes, {}, constants, window);
    ASSERT_TRUE(jt);
    EXPECT_EQ(jt->table, 0x1080u);
    EXPECT_EQ(jt->targets, (std::vector<uint64_t>{0x504, 0x508, 0x50C, 0x510}));
    EXPECT_FALSE(recover_jump_table(t.bytes, {}, RegisterConstants{}, window));
  }
}

TEST(JumpTable, ValueBeforeFollowsAddsBackToTheirSource) {
  Text t(0x40);
  t.put(0x00, movz(3, 0x40));
  t.put(0x04, add_imm(4, 3, 8));
  t.put(0x08, str_x(4, 0));      // a store names x4 first: its value is lost to the walk
  t.put(0x0C, add_imm(5, 31, 8));  // from SP: no value
  t.put(0x10, 0x93407C66);         // sxtw x6, w3 (bitfield): passed over
  t.put(0x14, kNop);
  const auto window = decode_window(t.bytes, 0, 0x14);
  const RegisterConstants none;
  EXPECT_EQ(value_before(window, 2, 4, none), 0x48u);
  EXPECT_EQ(value_before(window, 5, 4, none), std::nullopt);
  EXPECT_EQ(value_before(window, 5, 5, none), std::nullopt);
  EXPECT_EQ(value_before(window, 5, 3, none), 0x40u);
  EXPECT_EQ(value_before(window, 5, 31, none), std::nullopt);
  EXPECT_EQ(value_before(window, 0, 3, none), std::nullopt);
}

TEST(JumpTable, ReadTableEntryBounds) {
  const std::vector<uint8_t> text = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> data = {0xAA, 0xBB, 0xCC};
  const Segment segments[] = {{0x100, data}};
  EXPECT_EQ(read_table_entry(text, segments, 4, 4), 0x08070605u);
  EXPECT_EQ(read_table_entry(text, segments, 6, 2), 0x0807u);
  EXPECT_EQ(read_table_entry(text, segments, 7, 2), std::nullopt);
  EXPECT_EQ(read_table_entry(text, segments, 0x101, 2), 0xCCBBu);
  EXPECT_EQ(read_table_entry(text, segments, 0x102, 2), std::nullopt);
  EXPECT_EQ(read_table_entry(text, segments, UINT64_MAX, 1), std::nullopt);
  EXPECT_EQ(read_table_entry(text, segments, 0, 8), std::nullopt);
}

TEST(JumpTable, JumpTargetsAt) {
  const Text t = build(Fixture{});
  EXPECT_EQ(jump_targets_at(t.bytes, {}, kBr), (std::vector<uint64_t>{kBase, kBase + 4, kBase + 8}));
  EXPECT_TRUE(jump_targets_at(t.bytes, {}, 0x14).empty());  // not a BR
  EXPECT_FALSE(recover_jump_table(t.bytes, {}, RegisterConstants{}, {}));
}

TEST(JumpTable, DecodeWindowBounds) {
  Text t(0x400);
  t.fill(0, 0x400, kNop);
  auto w = decode_window(t.bytes, 0x100, 0x108);  // never below 0
  ASSERT_EQ(w.size(), 67u);
  EXPECT_EQ(w.front().address, 0u);
  EXPECT_EQ(w.back().address, 0x108u);
  w = decode_window(t.bytes, 0x300, 0x300);
  EXPECT_EQ(w.front().address, 0x180u);
  EXPECT_EQ(w.size(), 97u);
  w = decode_window(t.bytes, 0x3F8, 0x404);  // the words past the end are left out
  EXPECT_EQ(w.back().address, 0x3FCu);
  EXPECT_EQ(w.back().word, kNop);
}

}  // namespace

namespace {

// Random sequences of the instructions a table sequence is made of: whatever is found must hold
// the promises of a JumpTable.
TEST(JumpTable, RandomSequencesKeepTheirPromises) {
  std::mt19937 rng(11);
  Text t(0x2000);
  for (uint64_t a = 0x1000; a < 0x2000; a += 4) t.put(a, rng() % 64 == 0 ? 0 : kNop);
  std::vector<uint8_t> data(0x800);
  for (auto& byte : data) byte = static_cast<uint8_t>(rng());
  const Segment segments[] = {{0x3000, data}};
  const auto reg = [&] { return static_cast<uint32_t>(rng() % 3 + 8); };
  const auto addr = [&] { return static_cast<uint64_t>(rng() % 0x3800) & ~uint64_t{3}; };
  size_t found = 0;
  for (int round = 0; round < 20000; ++round) {
    // The canonical order, each step sometimes replaced by another piece; each role's register
    // is drawn once per round from three, so the data flow sometimes lines up.
    const uint64_t n = 7;
    const uint32_t idx = reg(), table = reg(), entry = reg(), base = reg(), target = reg();
    const uint64_t table_at = rng() % 2 ? 0x3000 + (rng() % 0x100) * 4 : 0x1000 + (rng() % 0x100) * 4;
    for (uint64_t i = 0; i + 1 < n; ++i) {
      const uint64_t at = 4 * i;
      const uint64_t step = rng() % 5 == 0 ? rng() % 9 : i;
      const bool canonical = step == i;
      uint32_t w = 0;
      switch (step) {
        case 0: w = cmp_w(canonical ? idx : reg(), rng() % 24); break;
        case 1: w = bcond(at, 0x1000 + (rng() % 0x400) * 4, rng() % 2 ? kHi : (rng() % 2 ? kHs : kLs)); break;
        case 2: w = rng() % 2 ? adr(at, canonical ? table : reg(), table_at) : movz(canonical ? table : reg(), static_cast<uint32_t>(table_at)); break;
        case 3: w = ldr_index(1u << (rng() % 4), canonical ? entry : reg(), canonical ? table : reg(), canonical ? idx : reg()); break;
        case 4: w = adr(at, canonical ? base : reg(), 0x1000 + (rng() % 0x100) * 4); break;
        case 5: {
          const uint32_t rd = canonical ? target : reg(), rn = canonical ? base : reg(), rm = canonical ? entry : reg();
          w = rng() % 2 ? add_ext(rd, rn, rm, rng() % 8, rng() % 5) : add_lsl(rd, rn, rm, rng() % 4);
          break;
        }
        case 6: w = adrp(at, reg(), addr()); break;
        case 7: w = add_imm(reg(), reg(), rng() % 4096); break;
        default: w = movk(reg(), rng() % 0x4000); break;
      }
      t.put(at, w);
    }
    t.put(4 * (n - 1), br(rng() % 4 ? target : reg()));
    const auto window = decode_window(t.bytes, 0, 4 * (n - 1));
    const auto jt = recover_jump_table(t.bytes, segments, RegisterConstants{}, window);
    if (!jt) continue;
    ++found;
    EXPECT_GE(jt->entries, 1u);
    EXPECT_LE(jt->entries, kMaxJumpTableEntries);
    EXPECT_TRUE(jt->entry_size == 1 || jt->entry_size == 2 || jt->entry_size == 4);
    EXPECT_TRUE(read_word(t.bytes, jt->default_target));
    EXPECT_FALSE(jt->targets.empty());
    EXPECT_LE(jt->targets.size(), jt->entries);
    for (size_t i = 0; i < jt->targets.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(jt->targets[i - 1], jt->targets[i]);
      }
      const auto word = read_word(t.bytes, jt->targets[i]);
      ASSERT_TRUE(word);
      EXPECT_NE(*word, 0u);
    }
  }
  EXPECT_GT(found, 100u) << found;  // the generator does reach whole table sequences
}

}  // namespace
