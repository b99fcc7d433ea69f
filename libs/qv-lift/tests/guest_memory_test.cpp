/*
 * Exercises guest memory through two families of calls: the width-based read_guest and
 * write_guest, and the host-side helpers for words, byte spans, strings and views. Both families
 * must refuse ranges that leave memory, including ones whose end wraps past 64 bits, and their
 * exact error texts are checked. Writes made through write_guest while a journal is switched on
 * can be undone with rollback_writes. The trace buffer and its limit are tested on the same
 * Interpreter object.
 */
#include "qv-lift/guest_memory.h"

#include <gtest/gtest.h>

#include "qv-lift/interpreter.h"

namespace qv::lift {
namespace {

// Builds a small machine for tests that don't care about its size. It uses EXPECT because
// GoogleTest's ASSERT macros return without a value and so don't compile in a function that
// returns one. The error text is evaluated only when the check fails.
Interpreter machine(uint64_t bytes = 0x100) {
  auto interp = Interpreter::create(bytes);
  EXPECT_TRUE(interp) << interp.error().text();
  return std::move(*interp);
}

TEST(GuestMemory, NewMachineIsZeroedAndTwoMiB) {
  auto interp = Interpreter::create();
  ASSERT_TRUE(interp);
  EXPECT_EQ(interp->machine.memory.size(), 0x200000u);
  // 0x1ffff8 + 8 is 0x200000, so this reads the last eight bytes.
  EXPECT_EQ(*read_guest(interp->machine.memory, 0x1ffff8, 8), 0u);
  EXPECT_FALSE(interp->machine.journal);
  EXPECT_FALSE(interp->execution.trace);
  EXPECT_FALSE(interp->machine.arena.reserved());
}

TEST(GuestMemory, EightGibibytesAreReservedLazily) {
  // Only touched pages cost memory: reserving 8 GiB and writing both ends must work.
  auto interp = Interpreter::create(uint64_t{8} << 30);
  ASSERT_TRUE(interp) << interp.error().text();
  // This is 0x1fffffff8, beyond 32 bits, so an address cut to 32 bits would land elsewhere.
  const uint64_t last = (uint64_t{8} << 30) - 8;
  ASSERT_TRUE(write_guest(*interp, last, 0x1122334455667788, 8));
  ASSERT_TRUE(write_guest(*interp, 0, 0xab, 1));
  EXPECT_EQ(*read_guest(interp->machine.memory, last, 8), 0x1122334455667788u);
  // The address at 2 GiB was not written, so it must read as zero.
  EXPECT_EQ(*read_guest(interp->machine.memory, 0x80000000, 8), 0u);
}

TEST(GuestMemory, ImpossibleSizeIsAnErrorText) {
  auto m = GuestMemory::create(UINT64_MAX - 2);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().text().starts_with("could not reserve 18446744073709551613 bytes of guest memory"))
      << m.error().text();
}

TEST(GuestMemory, ResizeKeepsContentsAndZeroesRegrownBytes) {
  auto interp = machine(0x3000);
  ASSERT_TRUE(write_guest(interp, 0x10, 0x55, 1));
  ASSERT_TRUE(write_guest(interp, 0x2ff0, 0x66, 1));
  // Shrinking to 0x20 keeps the byte at 0x10 and drops the one at 0x2ff0. After growing again the
  // dropped byte must read 0, not its old 0x66.
  ASSERT_TRUE(interp.machine.memory.resize(0x20));
  ASSERT_TRUE(interp.machine.memory.resize(0x100000));
  EXPECT_EQ(*read_guest(interp.machine.memory, 0x10, 1), 0x55u);
  EXPECT_EQ(*read_guest(interp.machine.memory, 0x2ff0, 1), 0u);
  EXPECT_EQ(interp.machine.memory.size(), 0x100000u);
}

TEST(GuestMemory, LittleEndianReadsAndWrites) {
  auto interp = machine();
  // Width 6 stores the low six bytes, 18 07 f6 e5 d4 c3, and drops a1 and b2. Reading two bytes
  // from 0x21 therefore takes 07 and f6, which is 0xf607. A width of 0 reads as 0.
  ASSERT_TRUE(write_guest(interp, 0x20, 0xa1b2c3d4e5f60718, 6));
  EXPECT_EQ(*read_guest(interp.machine.memory, 0x20, 8), 0x0000c3d4e5f60718u);
  EXPECT_EQ(*read_guest(interp.machine.memory, 0x21, 2), 0xf607u);
  EXPECT_EQ(*read_guest(interp.machine.memory, 0x20, 0), 0u);
}

struct BoundsCase {
  uint64_t address;
  unsigned width;
  bool fits;
};

// A range fits when its end is at most the memory size, so width 0 is valid at the size itself but
// not one past it. In the wrapping row the sum comes to 4, which a plain address + width
// comparison would accept.
TEST(GuestMemory, AccessesAtAndPastTheEnd) {
  const uint64_t size = 0x100;
  const BoundsCase cases[] = {
      {size - 8, 8, true},          // ends at the last byte
      {size - 7, 8, false},         // straddles the end
      {size, 0, true},              // width 0 at the length
      {size + 1, 0, false},         // width 0 beyond it
      {size, 1, false},
      {UINT64_MAX - 3, 8, false},   // address + width wraps
      {UINT64_MAX, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:#x}+{}", c.address, c.width));
    // A fresh machine for each row keeps an earlier write from hiding a partial one.
    auto interp = machine(size);
    interp.machine.journal.emplace();
    auto r = read_guest(interp.machine.memory, c.address, c.width);
    auto w = write_guest(interp, c.address, ~uint64_t{0}, c.width);
    EXPECT_EQ(bool(r), c.fits);
    EXPECT_EQ(bool(w), c.fits);
    if (!c.fits) {
      EXPECT_EQ(r.error().text(),
                fmt::format("guest read of {} byte(s) at {:#x} is outside guest memory", c.width, c.address));
      EXPECT_EQ(w.error().text(),
                fmt::format("guest write of {} byte(s) at {:#x} is outside guest memory", c.width, c.address));
      // A refused write must leave no trace: nothing in the journal, and the last eight bytes
      // still zero. For the row that straddles the end, this shows that the seven bytes that would
      // have fitted were not stored.
      EXPECT_TRUE(interp.machine.journal->empty());
      EXPECT_EQ(*read_guest(interp.machine.memory, size - 8, 8), 0u);
    } else {
      // The journal holds one entry per byte written, so width 8 gives eight entries and width 0
      // none.
      EXPECT_EQ(interp.machine.journal->size(), c.width);
    }
  }
}

TEST(GuestMemory, WidthAboveEightIsRefusedFirst) {
  auto interp = machine();
  // The address is out of range too, so getting the width text shows that the width is checked
  // before the bounds.
  EXPECT_EQ(read_guest(interp.machine.memory, UINT64_MAX, 9).error().text(), "unsupported access width 9 bytes");
  EXPECT_EQ(write_guest(interp, 0, 0, 16).error().text(), "unsupported access width 16 bytes");
}

TEST(WriteJournal, RollbackRestoresExactlyWhatWasWritten) {
  auto interp = machine();
  ASSERT_TRUE(write_guest(interp, 0x40, 0x1111111111111111, 8));  // before the journal: kept
  interp.machine.journal.emplace();
  ASSERT_TRUE(write_guest(interp, 0x42, 0xaaaa, 2));
  // Address 0x43 now has two entries, with previous values 0x11 and then 0xaa. Rollback must undo
  // the newest first; going oldest first would leave 0xaa there.
  ASSERT_TRUE(write_guest(interp, 0x43, 0xbbbbbbbb, 4));  // overlaps the first journalled write
  ASSERT_TRUE(write_guest(interp, 0x80, 0xcc, 1));
  ASSERT_TRUE(write_guest(interp, 0x90, 0xdd, 0));  // width 0 journals nothing
  // 2 + 4 + 1 + 0 bytes.
  EXPECT_EQ(interp.machine.journal->size(), 7u);
  EXPECT_EQ(interp.machine.journal->front().address, 0x42u);
  EXPECT_EQ(interp.machine.journal->front().previous, 0x11u);
  interp.rollback_writes();
  // Rolling back also switches the journal off, so it must be set up again before later writes can
  // be undone.
  EXPECT_FALSE(interp.machine.journal);
  EXPECT_EQ(*read_guest(interp.machine.memory, 0x40, 8), 0x1111111111111111u);
  EXPECT_EQ(*read_guest(interp.machine.memory, 0x80, 1), 0u);
  interp.rollback_writes();  // off: nothing happens
  EXPECT_EQ(*read_guest(interp.machine.memory, 0x40, 8), 0x1111111111111111u);
}

TEST(Trace, StopsAtItsLimit) {
  auto interp = machine();
  interp.execution.trace.emplace();
  interp.execution.trace_limit = 2;
  interp.cpu.x[3] = 7;
  interp.cpu.v[31] = {1, 2};
  // Five calls with a limit of 2 keep the first two entries, pc 0 and 4; later calls are dropped
  // and do not push out older ones.
  for (uint64_t pc = 0; pc < 5; ++pc) interp.record_trace(pc * 4);
  ASSERT_EQ(interp.execution.trace->size(), 2u);
  EXPECT_EQ((*interp.execution.trace)[1].pc, 4u);
  EXPECT_EQ((*interp.execution.trace)[1].x[3], 7u);
  EXPECT_EQ((*interp.execution.trace)[1].v[31][1], 2u);
}

TEST(HostMemoryAccess, BoundsAndTexts) {
  auto interp = machine(0x100);
  auto& m = interp.machine.memory;
  const uint8_t bytes[] = {1, 2, 3, 4};
  ASSERT_TRUE(write_guest_bytes(m, 0xfc, bytes));
  EXPECT_EQ(*read_guest_word(m, 0xfc), 0x04030201u);
  EXPECT_EQ(read_guest_word(m, 0xfd).error().text(), "host read of 4 bytes at 0xfd is outside guest memory");
  // Bytes 0xf8 to 0xfb are still zero and form the low half; 1, 2, 3, 4 at 0xfc form the high
  // half.
  EXPECT_EQ(*read_guest_u64(m, 0xf8), 0x0403020100000000u);
  EXPECT_EQ(read_guest_u64(m, 0xf9).error().text(), "host read of 8 bytes at 0xf9 is outside guest memory");
  // An empty write exactly at the end is accepted, as with width 0 above.
  EXPECT_TRUE(write_guest_bytes(m, 0x100, {}));
  EXPECT_EQ(write_guest_bytes(m, UINT64_MAX, std::span(bytes, 2)).error().text(),
            "host write of 2 bytes at 0xffffffffffffffff is outside guest memory");
  EXPECT_EQ(write_guest_bytes(m, 0xfe, bytes).error().text(), "host write of 4 bytes at 0xfe is outside guest memory");
  EXPECT_EQ(*read_guest_u64(m, 0xf8), 0x0403020100000000u);  // the failed write stored nothing
}

TEST(HostMemoryAccess, CStrings) {
  auto interp = machine(0x100);
  auto& m = interp.machine.memory;
  const uint8_t hello[] = {'h', 'i', 0};
  ASSERT_TRUE(write_guest_bytes(m, 0x10, hello));
  EXPECT_EQ(*read_guest_cstr(m, 0x10, 16), "hi");
  EXPECT_EQ(*read_guest_cstr(m, 0x12, 16), "");
  EXPECT_EQ(read_guest_cstr(m, 0x10, 0).error().text(), "host string read at 0x10 has no terminator within 0 bytes");
  // The terminator counts towards the limit: "hi" needs 3 bytes, so 2 is too few.
  EXPECT_EQ(read_guest_cstr(m, 0x10, 2).error().text(), "host string read at 0x10 has no terminator within 2 bytes");
  const uint8_t tail[] = {'a', 'b', 0};
  ASSERT_TRUE(write_guest_bytes(m, 0xfd, tail));  // 0 byte is the last byte of memory
  EXPECT_EQ(*read_guest_cstr(m, 0xfd, 100), "ab");
  // Overwriting the final 0 leaves "aba" running to the end of memory. The scan then fails at
  // 0x100, before its limit of 100, and the error names that address rather than the start of the
  // string.
  ASSERT_TRUE(write_guest_bytes(m, 0xff, std::span(tail, 1)));
  EXPECT_EQ(read_guest_cstr(m, 0xfd, 100).error().text(), "host read of 1 bytes at 0x100 is outside guest memory");
  EXPECT_EQ(read_guest_cstr(m, 0x200, 100).error().text(), "host read of 1 bytes at 0x200 is outside guest memory");
}

TEST(HostMemoryAccess, Views) {
  auto interp = machine(0x100);
  auto& m = interp.machine.memory;
  // The last two rows wrap: UINT64_MAX + 2 and 2 + UINT64_MAX both come to 1.
  struct Case {
    uint64_t address, length;
    bool fits;
  } cases[] = {
      {0xfc, 4, true},  {0x100, 0, true},  {0xfd, 4, false},
      {0x101, 0, false}, {UINT64_MAX, 2, false}, {2, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    auto read = guest_read_view(m, c.address, c.length);
    auto write = guest_write_view(m, c.address, c.length);
    ASSERT_EQ(read.has_value(), c.fits) << c.address;
    ASSERT_EQ(write.has_value(), c.fits) << c.address;
    if (c.fits) {
      // A view points into guest memory itself and is not a copy, so its pointer must equal the
      // base plus the address.
      EXPECT_EQ(read->data(), m.data() + c.address);
      EXPECT_EQ(write->size(), c.length);
    } else {
      EXPECT_EQ(read.error().text(),
                fmt::format("host read of {} bytes at {:#x} is outside guest memory", c.length, c.address));
      EXPECT_EQ(write.error().text(),
                fmt::format("host write of {} bytes at {:#x} is outside guest memory", c.length, c.address));
    }
  }
  const uint8_t hello[] = {'h', 'i', 0};
  ASSERT_TRUE(write_guest_bytes(m, 0x10, hello));
  auto view = guest_cstr_view(m, 0x10, 16);
  ASSERT_TRUE(view);
  EXPECT_EQ(*view, "hi");
  // The string view also points straight at the guest bytes, and its length leaves out the
  // terminator.
  EXPECT_EQ(view->data(), reinterpret_cast<const char*>(m.data()) + 0x10);
}

}  // namespace
}  // namespace qv::lift
