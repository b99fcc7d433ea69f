// The spin verdict over a probe's register trace and store journal: operands and stores
// that stay on a few addresses are a spin, ones that walk memory are progress.

#include "qv-boot/run/spin.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::boot {
namespace {

constexpr uint32_t kLdrW9X8 = 0xB9400109;       // ldr w9, [x8]
constexpr uint32_t kLdrbW9X0X8 = 0x38686809;    // ldrb w9, [x0, x8]
constexpr uint32_t kAddX8X8One = 0x91000508;    // add x8, x8, #1

struct Probe {
  uint32_t word;      // the instruction every step runs, at pc 0
  uint64_t x8_step;   // what x8 gains per step
  uint64_t stored;    // distinct bytes the journal holds
  bool spin;
};

TEST(SpinProbe, FewAddressesAreASpinAndWalkingMemoryIsNot) {
  const Probe cases[] = {
      {kLdrW9X8, 0, 0, true},                                    // a flag read over and over
      {kLdrW9X8, 0, 4, true},                                    // and one word stored
      {kLdrW9X8, 0, detail::kSpinStoreLimit + 1, false},         // stores spread over memory
      {kLdrW9X8, 4, 0, false},                                   // the base register walks
      {kLdrbW9X0X8, 1, 0, false},                                // the offset register walks
      {kAddX8X8One, 1, 0, true},                                 // no memory operand at all
      {kLdrW9X8, 0, detail::kSpinStoreLimit, true},              // at the store limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word << " " << c.x8_step << " " << c.stored);
    Bytes code(4);
    store_le<uint32_t>(code.data(), c.word);
    lift::CpuState start;
    start.x[0] = 0x10000;
    start.x[8] = 0x20000;
    std::vector<lift::TraceEntry> steps(256);
    uint64_t x8 = start.x[8];
    for (auto& step : steps) {
      x8 += c.x8_step;
      step.pc = 0;
      step.x = start.x;
      step.x[8] = x8;
    }
    std::vector<lift::JournalEntry> stores;
    for (uint64_t i = 0; i < 3 * c.stored; ++i) stores.push_back({0x30000 + i % c.stored, 0});
    EXPECT_EQ(detail::probe_shows_spin(start, steps, stores, ByteSpan(code)), c.spin);
  }
}

}  // namespace
}  // namespace qv::boot
