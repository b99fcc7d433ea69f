#include "tarnwick/cheats/cheat_vm.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

#include "tarnwick/cheats/tests/fake_memory.h"

namespace tarnwick {
namespace {

using Words = std::vector<uint32_t>;

// Rn += 1 (opcode 9, 32-bit, immediate).
Words inc(uint32_t r) { return {0x94000100u | r << 16 | r << 12, 1}; }
Words cat(std::initializer_list<Words> parts) {
  Words out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Vm {
  CheatVm vm;
  test::FakeMemory memory;
  Vm() {
    memory.map(kMainBase, 0x1000);
    memory.map(kHeapBase, 0x1000);
    memory.map(kAliasBase, 0x1000);
  }
  uint64_t run(const Words& words, KeyMask keys = 0) { return run_cheat_code(vm, words, keys, memory); }
  uint64_t r(int i) const { return vm.registers[size_t(i)]; }
};

TEST(CheatVm, InstructionLengths) {
  const struct {
    uint32_t word;
    uint32_t length;
  } cases[] = {
      {0x04100000, 3}, {0x08100000, 4}, {0x14150000, 3}, {0x18150000, 4}, {0x20000000, 1}, {0x21000000, 1},
      {0x30000000, 2}, {0x31000000, 1}, {0x3F000000, 1}, {0x40000000, 3}, {0x54100000, 2}, {0x64000000, 3},
      {0x74000000, 2}, {0x80000000, 1}, {0x94000000, 1}, {0x94000100, 2}, {0x98000100, 3}, {0x98000200, 1},
      {0xA4000000, 1}, {0xA4000100, 1}, {0xA4000200, 2}, {0xA4000300, 1}, {0xA4000400, 2}, {0xA4000500, 2},
      {0xC0000000, 2}, {0xC0000100, 1}, {0xC0000200, 2}, {0xC0000300, 1}, {0xC0400400, 2}, {0xC0800400, 3},
      // C0's width is bits 20-23: an 8 in bits 24-27 makes another instruction
      {0xC8000400, 1}, {0xC0000500, 1}, {0xC1000000, 1}, {0xC2000000, 1}, {0xC3000000, 1}, {0xC4000000, 1},
      {0xB0000000, 1}, {0xD0000000, 1}, {0xE0000000, 1}, {0xF0000000, 1},
  };
  for (const auto& c : cases) {
    const Words words{c.word};
    EXPECT_EQ(cheat_instruction_length(words, 0), c.length) << fmt::format("{:08X}", c.word);
  }
}

TEST(CheatVm, WordsMissingAtTheEndReadAsZero) {
  Vm m;
  m.memory.put(kHeapBase, 0xFFFFFFFF, 4);
  EXPECT_EQ(m.run({0x04100000}), 1u);  // address and value missing: 4 zero bytes at heap + 0
  EXPECT_EQ(m.memory.u64(kHeapBase, 4), 0u);
  m.run({0x40030000, 0x12});  // R3 = (0x12 << 32) + 0
  EXPECT_EQ(m.r(3), 0x1200000000u);
}

TEST(CheatVm, StoresAndLoads) {
  Vm m;
  // A 64-bit immediate is high word first.
  m.run({0x08100000, 0x20, 0x11223344, 0x55667788});
  EXPECT_EQ(m.memory.u64(kHeapBase + 0x20), 0x1122334455667788u);
  // Memory types 0, 1, 2 and "any other" (main).
  m.run({0x04000000, 0x10, 1, 0x04100000, 0x10, 2, 0x04200000, 0x10, 3, 0x04700000, 0x14, 4});
  EXPECT_EQ(m.memory.u64(kMainBase + 0x10, 4), 1u);
  EXPECT_EQ(m.memory.u64(kHeapBase + 0x10, 4), 2u);
  EXPECT_EQ(m.memory.u64(kAliasBase + 0x10, 4), 3u);
  EXPECT_EQ(m.memory.u64(kMainBase + 0x14, 4), 4u);
  // Offset register R2 added to opcode 0's address; opcode 5's three address forms.
  m.run({0x40020000, 0, 0x100, 0x02120000, 0x8, 0xBEEF});
  EXPECT_EQ(m.memory.u64(kHeapBase + 0x108, 2), 0xBEEFu);
  m.run({0x54130000, 0x108});  // R3 = heap u32 at 0x108
  EXPECT_EQ(m.r(3), 0xBEEFu);
  m.run({0x40030000, 0x78, 0x100, 0x51131000, 0x8});  // S = 1: R3 + A, one byte
  EXPECT_EQ(m.r(3), 0xEFu);
  m.run({0x40030000, 0, 0x100, 0x52132000, 0x9});  // S = 2: heap + R3 + A
  EXPECT_EQ(m.r(3), 0xBEu);
  // A failed read gives 0.
  m.run({0x40030000, 0, 7, 0x54030000, 0xFFFFF});
  EXPECT_EQ(m.r(3), 0u);
}

TEST(CheatVm, RegisterAddressStoresAddTNotTheSize) {
  Vm m;
  // 6T0RIor0 with T = 9: eight bytes written, R1 moved by 9.
  m.run({0x40010000, 0x78, 0x40, 0x69011000, 0xAABBCCDD, 0x11223344});
  EXPECT_EQ(m.memory.u64(kHeapBase + 0x40), 0xAABBCCDD11223344u);
  EXPECT_EQ(m.r(1), kHeapBase + 0x40 + 9);
  // o set: plus R2.
  m.run({0x40010000, 0x78, 0x40, 0x40020000, 0, 0x80, 0x62010120, 0, 0x5A5A});
  EXPECT_EQ(m.memory.u64(kHeapBase + 0xC0, 2), 0x5A5Au);
  EXPECT_EQ(m.r(1), kHeapBase + 0x40);
  // ATSRIOxa with T = 9, O = 0: R2's eight bytes at R1, R1 += 9; O = 4: region(x) + imm.
  m.run({0x40010000, 0x78, 0x200, 0x40020000, 0x01020304, 0x05060708, 0xA9211000});
  EXPECT_EQ(m.memory.u64(kHeapBase + 0x200), 0x0102030405060708u);
  EXPECT_EQ(m.r(1), kHeapBase + 0x209);
  m.run({0xA4200410, 0x300});  // x = 1 (heap), imm 0x300
  EXPECT_EQ(m.memory.u64(kHeapBase + 0x300, 4), 0x05060708u);
  m.run({0x40010000, 0, 0x10, 0xA4210520, 0x300});  // O = 5: alias + imm + R1
  EXPECT_EQ(m.memory.u64(kAliasBase + 0x310, 4), 0x05060708u);
}

TEST(CheatVm, ArithmeticWrapsThenMasks) {
  const struct {
    Words code;
    int reg;
    uint64_t want;
  } cases[] = {
      {{0x92100100, 1}, 0, 0xFFFF},                          // 0 - 1 in 16 bits
      {{0x40000000, 0, 0xFF, 0x71000000, 1}, 0, 0},           // legacy: 0xFF + 1 in a byte
      {{0x40000000, 0x80000000, 0, 0x98200100, 0, 2}, 0, 0},  // 2^63 * 2 wraps to 0
      {{0x40000000, 0, 1, 0x98300100, 0, 65}, 0, 2},          // shift by 65 mod 64
      {{0x40000000, 0, 1, 0x74003000, 65}, 0, 2},
      {{0x40000000, 0, 0xF0, 0x94700000}, 0, 0xFFFFFF0F},     // not, 32 bits
      {{0x40000000, 0, 0x0F, 0x40010000, 0, 0x3C, 0x98800010}, 0, 0x33},  // xor of registers
      {{0x40000000, 0, 0x1234, 0x92F10000}, 1, 0x1234},       // 9 to 15 copy
      {{0x40000000, 0, 0x1234, 0x90000100, 7}, 0, 0},         // T = 0 masks everything away
      {{0x40000000, 0, 0x1234, 0x74009000, 7}, 0, 0x1234},    // legacy C = 9: masked only
  };
  for (const auto& c : cases) {
    Vm m;
    m.run(c.code);
    EXPECT_EQ(m.r(c.reg), c.want) << fmt::format("{:08X}", fmt::join(c.code, " "));
  }
}

TEST(CheatVm, Loops) {
  const struct {
    uint32_t count;
    uint64_t runs;
  } cases[] = {{0, 1}, {1, 1}, {5, 5}};
  for (const auto& c : cases) {
    Vm m;
    m.run(cat({{0x30000000, c.count}, inc(1), {0x31000000}}));
    EXPECT_EQ(m.r(1), c.runs) << c.count;
    EXPECT_EQ(m.r(0), 0u);
  }
  Vm nested;
  nested.run(cat({{0x30000000, 3, 0x30020000, 4}, inc(1), {0x31000000}, inc(3), {0x31000000}}));
  EXPECT_EQ(nested.r(1), 12u);
  EXPECT_EQ(nested.r(3), 3u);
  EXPECT_EQ(nested.r(0), 0u);
  EXPECT_EQ(nested.r(2), 0u);
  Vm lone_end;
  lone_end.run(cat({{0x31000000}, inc(1)}));
  EXPECT_EQ(lone_end.r(1), 1u);
}

TEST(CheatVm, ConditionsSkipsAndElse) {
  constexpr KeyMask kA = 0x1, kB = 0x2;
  const Words nested_skip = cat({{0x80000001, 0x80000002}, inc(1), {0x20000000}, inc(3), {0x20000000}, inc(2)});
  const Words with_else = cat({{0x80000001}, inc(1), {0x21000000}, inc(3), {0x20000000}, inc(2)});
  const Words inner_else =
      cat({{0x80000001, 0x80000002}, inc(1), {0x21000000}, inc(4), {0x20000000, 0x21000000}, inc(3), {0x20000000}});
  const struct {
    const char* what;
    Words code;
    KeyMask keys;
    std::array<uint64_t, 5> want;  // R0 to R4
  } cases[] = {
      {"no key bits always hold", cat({{0x80000000}, inc(1), {0x20000000}}), 0, {0, 1, 0, 0, 0}},
      {"A and B held", cat({{0x80000003}, inc(1), {0x20000000}}), kA | kB, {0, 1, 0, 0, 0}},
      {"only A held", cat({{0x80000003}, inc(1), {0x20000000}}), kA, {0, 0, 0, 0, 0}},
      {"0x10000 is never held", cat({{0x80010000}, inc(1), {0x20000000}}), 0xFFFF, {0, 0, 0, 0, 0}},
      {"false skips past the nested end", nested_skip, 0, {0, 0, 1, 0, 0}},
      {"true runs both", nested_skip, kA | kB, {0, 1, 1, 1, 0}},
      {"else branch", with_else, 0, {0, 0, 1, 1, 0}},
      {"then branch skips the else", with_else, kA, {0, 1, 1, 0, 0}},
      {"an inner else is passed over", inner_else, 0, {0, 0, 0, 1, 0}},
      {"inner else branch", inner_else, kA, {0, 0, 0, 0, 1}},
      {"a false condition at the end ends the code", cat({{0x80000001}, inc(1)}), 0, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Vm m;
    const uint64_t steps = m.run(c.code, c.keys);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m.r(i), c.want[size_t(i)]) << c.what << ": R" << i;
    if (std::string_view(c.what) == "false skips past the nested end") {
      EXPECT_EQ(steps, 2u);  // scanned words are no steps
    }
  }
}

TEST(CheatVm, ComparesAreUnsignedAndMaskedAsAsked) {
  const struct {
    const char* what;
    Words code;
    bool holds;
  } cases[] = {
      // heap u32 at 0 is 0xFFFFFFFF: above 1 unsigned
      {"unsigned >", {0x14110000, 0, 1}, true},
      {"==", {0x14150000, 0, 0xFFFFFFFF}, true},
      {"unknown C never holds", {0x14170000, 0, 0}, false},
      // opcode 1 masks the memory value, not V: byte 0xFF against 0x1FF
      {"opcode 1 leaves V unmasked", {0x11150000, 0, 0x1FF}, false},
      // C0 masks both sides: R0 = 0x1FF against V = 0x2FF in one byte
      {"C0 masks both", {0x40000000, 0, 0x1FF, 0xC0150400, 0x2FF}, true},
      {"C0 64-bit V", {0x40000000, 1, 2, 0xC0850400, 1, 2}, true},
      {"C0 against memory", {0x40000000, 0, 0xFFFFFFFF, 0xC0450010, 0}, true},
      {"C0 against a register", {0x40000000, 0, 5, 0x40010000, 0, 6, 0xC0430510}, true},
  };
  for (const auto& c : cases) {
    Vm m;
    m.memory.put(kHeapBase, 0xFFFFFFFF, 4);
    m.run(cat({c.code, inc(7), {0x20000000}}));
    EXPECT_EQ(m.r(7), c.holds ? 1u : 0u) << c.what;
  }
}

TEST(CheatVm, SavedAndStaticRegisters) {
  Vm m;
  m.run({0x40010000, 0, 42, 0xC3000851, 0xC3000052});  // static[5] = R1; R2 = static[5]
  EXPECT_EQ(m.vm.statics[5], 42u);
  EXPECT_EQ(m.r(2), 42u);
  m.run({0xC1030110, 0xC1040000});  // saved[3] = R1; R4 = saved[0]
  EXPECT_EQ(m.vm.saved[3], 42u);
  EXPECT_EQ(m.r(4), 0u);
  m.run({0xC2100006, 0xC2300006});  // save R1 and R2, then zero them
  EXPECT_EQ(m.vm.saved[1], 42u);
  EXPECT_EQ(m.vm.saved[2], 42u);
  EXPECT_EQ(m.r(1), 0u);
  EXPECT_EQ(m.r(2), 0u);
  m.run({0xC2000002});  // restore R1
  EXPECT_EQ(m.r(1), 42u);
}

TEST(CheatVm, ARunawayCodeIsCutAtTheStepLimit) {
  Vm m;
  // The body sets its own counter back: the loop never ends.
  EXPECT_EQ(m.run({0x30000000, 5, 0x40000000, 0, 10, 0x31000000}), kMaxCodeSteps);
}

}  // namespace
}  // namespace tarnwick
