// The spin verdict over sampled machine states: a state that comes back with memory as it was
// is a spin, found within twice the length of its cycle; a register, flag, lane, thread pointer,
// monitor or byte of memory that keeps changing is progress.

#include "qv-boot/run/spin.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv::boot {
namespace {

struct SpinCase {
  const char* name;
  // What the loop does to the machine before sample `n` (the first is 0).
  std::function<void(lift::Interpreter&, uint64_t n)> step;
  std::optional<uint64_t> found_at;  // the sample that repeats, or never within 200
};

TEST(SpinRepeat, OnlyAStateThatComesBackWithMemoryAsItWasIsASpin) {
  const SpinCase cases[] = {
      {"nothing changes", [](lift::Interpreter&, uint64_t) {}, 1},
      {"a counter in a register", [](lift::Interpreter& m, uint64_t) { ++m.cpu.x[8]; }, std::nullopt},
      {"a register cycling through three values", [](lift::Interpreter& m, uint64_t n) { m.cpu.x[3] = n % 3; }, 6},
      {"the flags", [](lift::Interpreter& m, uint64_t n) { m.cpu.nzcv = static_cast<uint32_t>(n); }, std::nullopt},
      {"a vector lane", [](lift::Interpreter& m, uint64_t n) { m.cpu.v[31][1] = n; }, std::nullopt},
      {"the thread pointer", [](lift::Interpreter& m, uint64_t n) { m.cpu.tpidr = n; }, std::nullopt},
      {"the exclusive monitor", [](lift::Interpreter& m, uint64_t n) { m.execution.exclusive_address = n; },
       std::nullopt},
      {"a counter in memory",
       [](lift::Interpreter& m, uint64_t n) {
         ASSERT_TRUE(lift::write_guest(m, 0x100, n, 8));
       },
       std::nullopt},
      {"the same word stored again",
       [](lift::Interpreter& m, uint64_t) { ASSERT_TRUE(lift::write_guest(m, 0x100, 7, 8)); }, 1},
      {"a byte stored and put back",
       [](lift::Interpreter& m, uint64_t) {
         ASSERT_TRUE(lift::write_guest(m, 0x200, 1, 1));
         ASSERT_TRUE(lift::write_guest(m, 0x200, 0, 1));
       },
       1},
      {"stores walking through memory",
       [](lift::Interpreter& m, uint64_t n) { ASSERT_TRUE(lift::write_guest(m, 0x1000 + 8 * n, n + 1, 8)); },
       std::nullopt},
  };
  for (const SpinCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto interp = lift::Interpreter::create(0x10000);
    ASSERT_TRUE(interp);
    interp->cpu.pc = 0x40;
    interp->machine.journal.emplace();
    detail::RepeatFinder finder;
    std::optional<uint64_t> found;
    for (uint64_t n = 0; n < 200 && !found; ++n) {
      c.step(*interp, n);
      if (finder.repeats(*interp)) found = n;
    }
    EXPECT_EQ(found, c.found_at);
  }
}

}  // namespace
}  // namespace qv::boot
