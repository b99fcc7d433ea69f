/*
 * Pins down exact addresses, counters and error texts for three small stores: a bump arena for
 * guest pages, a table giving names fixed addresses, and a holder of one state object per type.
 * The first two hand out nothing until given a range or a base. Calls within each test build on
 * one another, so reordering them changes the expected numbers.
 */
#include "qv-lift/page_arena.h"

#include <gtest/gtest.h>

#include "qv-lift/extension_slots.h"
#include "qv-lift/host_functions.h"

namespace qv::lift {
namespace {

TEST(PageArena, AlignsCountsPagesAndMovesUp) {
  PageArena arena;
  arena.reserve(0x1000, 0x3000);
  // A zero-byte request still consumes one byte, which keeps the next address distinct.
  EXPECT_EQ(*arena.alloc(0, 1), 0x1000u);
  EXPECT_EQ(arena.cursor, 0x1001u);
  EXPECT_EQ(arena.pages, 1u);
  // Alignment is at least 16: rounding 0x1001 up to 8 would give only 0x1008.
  EXPECT_EQ(*arena.alloc(0x10, 8), 0x1010u);
  EXPECT_EQ(*arena.alloc(0x1001, 0x100), 0x1100u);  // 0x1001 bytes count two pages
  EXPECT_EQ(arena.pages, 4u);
  // The cursor is 0x2101 here; a literal multiple of 0x30 would be 0x2130.
  EXPECT_EQ(*arena.alloc(1, 0x30), 0x2140u);  // 0x30 rounds up to 0x40
}

TEST(PageArena, FailuresLeaveItUnchanged) {
  PageArena none;
  EXPECT_EQ(none.alloc(8, 8).error().text(), "no guest page arena was reserved for this run");

  PageArena arena;
  arena.reserve(0x2fe0, 0x3000);
  auto r = arena.alloc(0x100, 0x100);
  ASSERT_FALSE(r);
  // The space left is measured from the unaligned cursor, 0x3000 - 0x2fe0.
  EXPECT_EQ(r.error().text(), "page arena is exhausted: 0x100 bytes requested, 0x20 left");
  EXPECT_EQ(arena.cursor, 0x2fe0u);
  EXPECT_FALSE(arena.alloc(0x10, uint64_t{1} << 63));  // aligns past the limit
  EXPECT_FALSE(arena.alloc(0x10, (uint64_t{1} << 63) + 1));  // no power of two that large
  // Plain addition would wrap to 0x2fdf, below the limit, and appear to fit.
  EXPECT_FALSE(arena.alloc(UINT64_MAX, 16));  // end saturates
  EXPECT_EQ(arena.cursor, 0x2fe0u);
  EXPECT_EQ(arena.pages, 0u);

  // Filled exactly to its limit the arena is exhausted, not missing.
  EXPECT_EQ(*arena.alloc(0x20, 16), 0x2fe0u);
  EXPECT_EQ(arena.alloc(1, 1).error().text(), "page arena is exhausted: 0x1 bytes requested, 0x0 left");
}

TEST(PageArena, NearTheTopOfTheAddressSpaceNeverWraps) {
  PageArena arena;
  arena.reserve(UINT64_MAX - 0x20, UINT64_MAX);
  // Rounding this cursor up to 0x100 would wrap to 0, where 0x10 bytes seem to fit.
  EXPECT_FALSE(arena.alloc(0x10, 0x100));
  EXPECT_EQ(arena.cursor, UINT64_MAX - 0x20);
}

TEST(HostFunctionTable, NamesGetStableSlots) {
  HostFunctionTable table;
  table.capacity = 2;
  // Capacity alone is not enough: with no base set, even the first name is refused.
  EXPECT_EQ(table.host_function_for("nvn:a").error().text(),
            "no room for another run-time host function (nvn:a); 0 already exist");
  table.base = 0x5000;
  EXPECT_EQ(*table.host_function_for("nvn:a"), 0x5000u);
  EXPECT_EQ(*table.host_function_for("nvn:b"), 0x5010u);
  // The table is already full, so a known name must be found before room is checked.
  EXPECT_EQ(*table.host_function_for("nvn:a"), 0x5000u);
  EXPECT_EQ(table.names.size(), 2u);
  EXPECT_EQ(table.host_function_for("audio:x").error().text(),
            "no room for another run-time host function (audio:x); 2 already exist");
  // An address inside a 16-byte slot resolves too: 0x1c / 0x10 is slot 1.
  EXPECT_EQ(table.name_at(0x501c), "nvn:b");
  EXPECT_FALSE(table.name_at(0x5020));
  EXPECT_FALSE(table.name_at(0x4ff0));
}

struct Counter {
  int hits = 0;
};
struct Names {
  std::vector<std::string> list;
};

TEST(ExtensionSlots, OneStatePerTypeSharedByHandle) {
  auto slots = std::make_shared<ExtensionSlots>();
  auto copy = slots;
  EXPECT_FALSE(slots->contains<Counter>());
  slots->with<Counter>([](Counter& c) { c.hits += 2; });
  // Both handles reach the same counter, so 2 from the first call becomes 3.
  int hits = copy->with<Counter>([](Counter& c) { return ++c.hits; });
  EXPECT_EQ(hits, 3);
  copy->with<Names>([](Names& n) { n.list.push_back("x"); });
  EXPECT_EQ(slots->with<Names>([](Names& n) { return n.list.size(); }), 1u);
  EXPECT_EQ(slots->with<Counter>([](Counter& c) { return c.hits; }), 3);
}

}  // namespace
}  // namespace qv::lift
