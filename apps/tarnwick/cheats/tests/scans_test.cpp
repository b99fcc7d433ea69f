/*
 * Checks the address expressions, the byte pattern search, the unit record search and their worker
 * threads without a running game. The searches read a FakeMemory: a test maps a region, plants
 * bytes or unit records at chosen addresses, then compares the addresses found with those planted.
 * The main region is longer than one 64 MiB chunk, so plants can straddle the borders where a scan
 * splits its reads. Plants stay in place within a test, so later expectations build on earlier
 * ones and the order of the lines matters.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "tarnwick/cheats/table_scan.h"
#include "tarnwick/cheats/tests/fake_memory.h"
#include "tarnwick/cheats/unit_record.h"
#include "tarnwick/cheats/unit_scan.h"

namespace tarnwick {
namespace {

using Pattern = std::vector<std::optional<uint8_t>>;

TEST(AddressExpr, Evaluates) {
  // The symbol named 0x1c shows which prefix makes a number: player+0x1C is 0x1000 + 0x1C =
  // 0x101C, while 0X1C goes to the symbol table and gives 0x1000 + 0x77 = 0x1077.
  const SymbolMap symbols{{"player", 0x1000}, {"0x1c", 0x77}};
  const struct {
    std::string_view text;
    bool relative;
    uint64_t base;
    std::optional<uint64_t> want;
  } cases[] = {
      {"+10", true, 0x1000, 0x1010},
      {"+10", false, 0x1000, std::nullopt},
      {"-8", true, 4, std::nullopt},
      {"Player+1C", false, 0, 0x101C},
      {"player + 1c", false, 0, 0x101C},
      {"PLAYER+0x1C", false, 0, 0x101C},
      {"player+0X1C", false, 0, 0x1077},        // 0X1C is looked up as the symbol 0x1c
      {"player+0X1D", false, 0, std::nullopt},
      {"0x0x1c", false, 0, 0x1C},
      {"0x", false, 0, std::nullopt},
      {"10-20", false, 0, std::nullopt},
      {"20-10", false, 0, 0x10},
      {"1+-2", false, 0, std::nullopt},
      {"++5", true, 0x100, 0x105},
      {"0FFFFFFFFFFFFFFFF", false, 0, 0xFFFFFFFFFFFFFFFF},  // 17 digits, a leading zero
      {"10000000000000000", false, 0, std::nullopt},        // more than 64 bits: a symbol name
      {"FFFFFFFFFFFFFFFF+1-1", false, 0, 0xFFFFFFFFFFFFFFFF},
      {"\xE3\x80\x80 player\t", false, 0, 0x1000},
      {"", true, 5, std::nullopt},
      {" ", true, 5, std::nullopt},
      {"nobody+1", false, 0, std::nullopt},
  };
  // A result below zero gives none, as 4 - 8 does, yet a sum may pass 64 bits on the way when the
  // end result fits, as in FFFFFFFFFFFFFFFF+1-1.
  for (const auto& c : cases) EXPECT_EQ(eval_address_expr(c.text, c.relative, c.base, symbols), c.want) << c.text;
}

constexpr uint64_t kRegion = kHeapBase;
constexpr size_t kRegionSize = 0x4000000 + 0x800000;  // a chunk and two blocks

// The write's result is dropped, so a plant that failed shows up later as a missed match.
void put_bytes(test::FakeMemory& m, uint64_t at, std::vector<uint8_t> bytes) {
  (void)m.write(at, bytes.data(), bytes.size());
}

// Plants go from high addresses to low, so each of the first three becomes the new lowest match
// while the older ones stay behind it.
TEST(PatternScan, FindsTheLowestMatchAcrossChunksAndBlocks) {
  test::FakeMemory m;
  m.map(kRegion, kRegionSize);
  const std::vector<uint8_t> bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x42};
  const Pattern exact{0xDE, 0xAD, 0xBE, 0xEF, 0x42};
  const Pattern wild{std::nullopt, 0xAD, std::nullopt, 0xEF, 0x42};
  put_bytes(m, kRegion + 0x4000000 + 0x10, bytes);  // second chunk
  EXPECT_EQ(find_pattern(m, exact, kGuestWindowStart, kGuestWindowEnd), kRegion + 0x4000010);
  put_bytes(m, kRegion + 0x4000000 - 2, bytes);  // across the chunk boundary
  EXPECT_EQ(find_pattern(m, exact, kGuestWindowStart, kGuestWindowEnd), kRegion + 0x3FFFFFE);
  put_bytes(m, kRegion + 0x400000 - 3, bytes);  // across a block boundary in the first chunk
  EXPECT_EQ(find_pattern(m, exact, kGuestWindowStart, kGuestWindowEnd), kRegion + 0x3FFFFD);
  // The first byte is a wildcard, and the address given is still that of this byte, not of the
  // 0xAD after it.
  EXPECT_EQ(find_pattern(m, wild, kGuestWindowStart, kGuestWindowEnd), kRegion + 0x3FFFFD);
  put_bytes(m, kRegion + kRegionSize - 5, bytes);  // at the very end of the region
  // The start lies three bytes past the match at 0x3FFFFD, which is now out of range; the next one
  // up crosses the chunk boundary.
  EXPECT_EQ(find_pattern(m, exact, kRegion + 0x400000, kGuestWindowEnd), kRegion + 0x3FFFFFE);
  EXPECT_EQ(find_pattern(m, exact, kRegion + 0x4000100, kGuestWindowEnd), kRegion + kRegionSize - 5);
  // A pattern with no fixed byte would fit anywhere, so it has to give none, as the empty one
  // does.
  EXPECT_EQ(find_pattern(m, Pattern{std::nullopt, std::nullopt}, kGuestWindowStart, kGuestWindowEnd), std::nullopt);
  EXPECT_EQ(find_pattern(m, Pattern{}, kGuestWindowStart, kGuestWindowEnd), std::nullopt);
  EXPECT_EQ(find_pattern(m, Pattern{0x99, 0x98}, kGuestWindowStart, kGuestWindowEnd), std::nullopt);
}

void plant_unit(test::FakeMemory& m, uint64_t at) {
  // Bytes 5 to 7 are not written: the mapping must hold zeros there for the record to pass.
  for (int i = 0; i < 5; ++i) m.put(at + uint64_t(i), uint64_t(5 * (i + 1)), 1);
  m.put(at + kUnitMaxHp, 30, 1);
  m.put(at + kUnitHp, 20, 2);
  m.put(at + kUnitLevel, 1, 1);
  m.put(at + kUnitCounter, 9'999'999, 4);
}

TEST(UnitScan, TheSignature) {
  // The good record sits on the limits: values 5 and 100, HP equal to max HP, level 60 and, low
  // byte first, the counter 0x98967F = 9,999,999.
  std::array<uint8_t, 48> good{5, 10, 100, 95, 50, 0, 0, 0, 30};
  good[kUnitHp] = 30;
  good[kUnitLevel] = 60;
  good[kUnitCounter] = 0x7F, good[kUnitCounter + 1] = 0x96, good[kUnitCounter + 2] = 0x98;
  ASSERT_TRUE(is_unit_record(good.data()));
  const struct {
    const char* what;
    size_t offset;
    uint8_t value;
  } spoilers[] = {
      {"a value 0", 0, 0},     {"a value 3", 2, 3},        {"a value 105", 4, 105}, {"byte 5", 5, 1},
      {"byte 6", 6, 1},        {"byte 7", 7, 1},           {"max HP 0", 8, 0},      {"HP above max", kUnitHp + 1, 1},
      {"level 0", kUnitLevel, 0}, {"level 61", kUnitLevel, 61}, {"counter 10,000,000", kUnitCounter, 0x80},
  };
  // One byte changes in a fresh copy, so a refusal comes from that byte alone. A high HP byte of
  // 1, for example, makes HP 256 + 30 = 286 against a max of 30.
  for (const auto& s : spoilers) {
    auto r = good;
    r[s.offset] = s.value;
    EXPECT_FALSE(is_unit_record(r.data())) << s.what;
  }
}

TEST(UnitScan, FindsAlignedRecordsOnceAndTheWideSearchOnlyWithoutOne) {
  test::FakeMemory m;
  m.map(kRegion, kRegionSize);
  m.map(0x5000000000, 0x1000);
  // 16 bytes lie in the first chunk and 32 in the second; it is found because a chunk is read one
  // record past its end.
  plant_unit(m, kRegion + 0x4000000 - 16);  // across the chunk boundary
  plant_unit(m, kRegion + 0x102);           // 2 mod 4
  plant_unit(m, kRegion + 0x200);
  plant_unit(m, 0x5000000100);  // below the window
  EXPECT_EQ(find_unit_records(m, kGuestWindowStart, kGuestWindowEnd),
            (std::vector<uint64_t>{kRegion + 0x200, kRegion + 0x4000000 - 16}));
  EXPECT_EQ(find_units(m), (std::vector<uint64_t>{kRegion + 0x200, kRegion + 0x4000000 - 16}));
  // With no record left in the guest window, the second pass over the whole user space runs and
  // reaches the one below it.
  m.unmap(kRegion);
  EXPECT_EQ(find_units(m), (std::vector<uint64_t>{0x5000000100}));
  m.unmap(0x5000000000);
  EXPECT_EQ(find_units(m), std::vector<uint64_t>{});
}

TEST(ScanWorkers, ScansGoOnWithTheWorkersThatStarted) {
  test::FakeMemory m;
  m.map(kRegion + 0x4000000, 0x10000);
  plant_unit(m, kRegion + 0x4000100);
  const struct {
    unsigned reported;
    int starts;
  } cases[] = {{0, 3}, {1, 0}, {8, 7}, {64, 15}};
  for (const auto& c : cases) {
    // Every start is refused, so the finds below come from the calling thread. It counts as a
    // worker: 8 reported threads ask for 7 starts, 64 for 15, and an unknown count of 0 for 3.
    std::atomic<int> asked{0};
    ScanOptions refused{c.reported, [&](std::function<void()>) -> qv::Result<qv::platform::JoinableThread> {
                          ++asked;
                          return qv::fail("no threads left");
                        }};
    EXPECT_EQ(find_unit_records(m, kGuestWindowStart, kGuestWindowEnd, refused),
              std::vector<uint64_t>{kRegion + 0x4000100});
    put_bytes(m, kRegion + 0x4000200, {1, 2, 3});
    EXPECT_EQ(find_pattern(m, Pattern{1, 2, 3}, kGuestWindowStart, kGuestWindowEnd, refused), kRegion + 0x4000200);
    // Two searches ran, and both ask for the same number of starts.
    EXPECT_EQ(asked, 2 * c.starts) << c.reported;
  }
}

TEST(ScanThreads, StoreTheirListsEmptyOnesIncluded) {
  TableScanJob job;
  // Copied before the job is moved away; the copy sees what the thread body stores.
  auto slot = job.slot;
  table_scan_thread(std::move(job));
  EXPECT_EQ(slot.take(), std::vector<SymbolMatch>{});
  qv::SharedSlot<std::vector<uint64_t>> units;
  find_units_thread(nullptr, units);
  EXPECT_EQ(units.take(), std::vector<uint64_t>{});
}

}  // namespace
}  // namespace tarnwick
