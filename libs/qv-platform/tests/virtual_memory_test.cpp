/*
 * Exercises a page-granular memory range through its life: reserve, touch, resize, discard, commit
 * and move. Sizes are rounded up to whole pages, and bytes not yet written, or dropped by a shrink
 * or a discard, must read zero. Expected sizes and offsets are built from page_size(), so they
 * hold whatever the system's page size is.
 */
#include "qv-platform/virtual_memory.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qv::platform::page_size;
using qv::platform::VirtualMemory;

constexpr uint64_t kLarge = uint64_t{8} << 30;

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(VirtualMemory, LargeRangeIsZeroAndWritableWhereTouched) {
  auto m = VirtualMemory::reserve(kLarge);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->size(), kLarge);
  // Far apart, as a guest's heap, stack and thread regions are.
  for (uint64_t at : {uint64_t{0}, uint64_t{5} << 20, kLarge / 2 + 123, kLarge - 8}) {
    EXPECT_EQ(m->data()[at], 0) << at;
    std::memcpy(m->data() + at, "abcdefgh", 8);
    EXPECT_EQ(std::memcmp(m->data() + at, "abcdefgh", 8), 0) << at;
  }
  // Starts after the eight bytes just written at offset 0 and runs past the first 4096.
  EXPECT_TRUE(all_zero(m->data() + 8, 4096));

  // Threads touching fresh parts at the same time.
  std::vector<std::thread> threads;
  // Each thread owns 64 slots 3 MiB apart, so no two write the same byte. The last slot, 255, lies
  // at 765 MiB, well inside the range.
  for (uint64_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 64; ++i) m->data()[(t * 64 + i) * (uint64_t{3} << 20) + 77] = static_cast<uint8_t>(t + 1);
    });
  for (auto& t : threads) t.join();
  for (uint64_t t = 0; t < 4; ++t)
    for (uint64_t i = 0; i < 64; ++i) ASSERT_EQ(m->data()[(t * 64 + i) * (uint64_t{3} << 20) + 77], t + 1);
}

TEST(VirtualMemory, SizesAreWholePages) {
  const uint64_t page = page_size();
  struct Case {
    uint64_t asked, size;
  };
  // A request for zero bytes still gets one page, and one byte past a page costs a second.
  for (const Case& c : std::vector<Case>{{0, page}, {1, page}, {page, page}, {page + 1, 2 * page}}) {
    auto m = VirtualMemory::reserve(c.asked);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->size(), c.size) << c.asked;
  }
  // Rounding this up to a whole page would wrap past 64 bits, so it must be refused.
  EXPECT_FALSE(VirtualMemory::reserve(UINT64_MAX - 2));
}

TEST(VirtualMemory, ResizeKeepsContentsAndNewBytesReadZero) {
  const uint64_t page = page_size();
  auto m = VirtualMemory::reserve(3 * page);
  ASSERT_TRUE(m) << m.error().text();
  std::memset(m->data(), 0x5a, 3 * page);

  // Rounds up to two pages, so the third page and its 0x5a bytes are dropped.
  ASSERT_TRUE(m->resize(page + 1));
  EXPECT_EQ(m->size(), 2 * page);
  // Past the reservation, and far: the contents move along when they must.
  ASSERT_TRUE(m->resize(kLarge));
  EXPECT_EQ(m->size(), kLarge);
  EXPECT_EQ(m->data()[0], 0x5a);
  EXPECT_EQ(m->data()[2 * page - 1], 0x5a);
  EXPECT_TRUE(all_zero(m->data() + 2 * page, page));  // dropped by the shrink, back as zeros
  EXPECT_EQ(m->data()[kLarge - 1], 0);
  m->data()[kLarge - 1] = 7;
  ASSERT_TRUE(m->resize(page));
  EXPECT_EQ(m->data()[page - 1], 0x5a);
  EXPECT_FALSE(m->resize(UINT64_MAX));
  EXPECT_EQ(m->size(), page);  // a failed resize changes nothing
  EXPECT_EQ(m->data()[0], 0x5a);

  // A default-constructed object holds no range, and resize gives it its first.
  VirtualMemory empty;
  ASSERT_TRUE(empty.resize(10));
  EXPECT_EQ(empty.size(), page);
}

TEST(VirtualMemory, DiscardZeroesTheWholePagesInside) {
  const uint64_t page = page_size();
  auto m = VirtualMemory::reserve(4 * page);
  ASSERT_TRUE(m) << m.error().text();
  std::memset(m->data(), 0xff, 4 * page);
  // With 4096-byte pages this spans bytes 2048 to 10239. Pages 0 and 2 are only partly covered and
  // keep their 0xff.
  m->discard(page / 2, 2 * page);  // covers page 1 only
  EXPECT_EQ(m->data()[page - 1], 0xff);
  EXPECT_TRUE(all_zero(m->data() + page, page));
  EXPECT_EQ(m->data()[2 * page], 0xff);
  // Offset plus length would overflow here, so the length must be limited by what remains.
  m->discard(3 * page, UINT64_MAX);  // clipped to the end
  EXPECT_TRUE(all_zero(m->data() + 3 * page, page));
  m->discard(UINT64_MAX, 10);  // nothing inside
  EXPECT_EQ(m->data()[2 * page], 0xff);
  // Discarded pages take writes again.
  m->data()[page + 5] = 1;
  EXPECT_EQ(m->data()[page + 5], 1);
  // Committing a range that mixes discarded and live pages succeeds.
  ASSERT_TRUE(m->commit(0, 4 * page));
}

TEST(VirtualMemory, MovesHandOverTheRange) {
  auto a = VirtualMemory::reserve(1);
  ASSERT_TRUE(a) << a.error().text();
  a->data()[0] = 9;
  VirtualMemory b = std::move(*a);
  // The moved-from object is left empty, so only one object holds the range.
  EXPECT_EQ(a->data(), nullptr);
  EXPECT_EQ(a->size(), 0u);
  EXPECT_EQ(b.data()[0], 9);
  auto c = VirtualMemory::reserve(1);
  ASSERT_TRUE(c);
  *c = std::move(b);
  EXPECT_EQ(c->data()[0], 9);
}

}  // namespace
