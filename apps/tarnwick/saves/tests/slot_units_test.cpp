// Unit records and the GameUserData list count: against an oracle written
// from the record layout on seeded payloads, and the layout's edge cases.

#include "tarnwick/saves/slot_units.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "slot_fixture.h"
#include "tarnwick/saves/slot_listing.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::command_output;
using qv::test::TempDir;
using test::put_u16;
using test::put_u32;

const fs::path kSlotUnitsOracle = fs::path(QV_SOURCE_DIR) / "apps/tarnwick/saves/tests/unit_oracle.py";

// Renders every decoded field and offset of a unit, so that comparing two strings compares whole
// units. The oracle must print the same text byte for byte, so a change to the format here needs
// the same change in the script.
std::string unit_text(const SlotUnit& u) {
  std::vector<std::string> m, i, s;
  for (const auto& x : u.masteries) m.push_back(fmt::format("{}:{}:{}", x.offset, x.kind, x.experience));
  for (const auto& x : u.items) i.push_back(fmt::format("{}:{}", x.offset, x.item_id));
  for (const auto& x : u.spells) s.push_back(fmt::format("{}:{}", x.offset, x.item_id));
  return fmt::format("{}@{}/{}/{} c{} s{} hp{} w{} l{} e{} m{} i{} p{}", u.name, u.record_offset, u.stats_offset,
                     u.level_offset, u.class_id, fmt::join(u.stats, "."), u.max_hp, u.hp_width, u.level, u.experience,
                     fmt::join(m, "."), fmt::join(i, "."), fmt::join(s, "."));
}

TEST(SlotUnits, ScannerAndListCountAgreeWithTheOracleOnSeededPayloads) {
  QV_NEEDS_POSIX_TOOLS();
  TempDir dir;
  // The echo runs only when the generator exits with success, and the comparison also fails if the
  // generator prints anything of its own to the captured output.
  ASSERT_EQ(command_output(fmt::format("python3 '{}' gen '{}' 55 200 && echo ok", kSlotUnitsOracle.string(), dir.path().string())),
            "ok\n");
  SaveIdTables ids;
  std::ifstream id_file(dir / "ids.txt");
  // Each entry is a tag, a key and a name parted by whitespace, so a name cannot hold a space. A
  // tag other than P or C goes to the item table.
  for (std::string t, name; id_file >> t;) {
    uint32_t key = 0;
    id_file >> key >> name;
    (t == "P" ? ids.persons : t == "C" ? ids.classes : ids.items)[key] = name;
  }
  // Start and end pairs are read in step with the payload number, so the file must hold one pair
  // for each payload, in the order p000, p001 and so on.
  std::ifstream ranges(dir / "ranges.txt");
  // The oracle runs once for the whole folder, and its output is then read one line per payload in
  // the loop below.
  std::istringstream theirs(command_output(fmt::format("python3 '{}' scan '{}'", kSlotUnitsOracle.string(), dir.path().string())));
  size_t units = 0, with_items = 0, lines = 0;
  for (int i = 0; i < 200; ++i) {
    uint64_t s = 0, e = 0;
    ranges >> s >> e;
    const std::string name = fmt::format("p{:03}", i);
    const std::string bytes = qv::test::read_file_text(dir / name);
    const qv::ByteSpan payload(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::vector<std::string> texts;
    for (const auto& u : read_slot_fields(payload, ids)) {
      texts.push_back(unit_text(u));
      // Counts a unit once if it has an item or a spell, however many it has.
      with_items += u.items.empty() && u.spells.empty() ? 0 : 1;
    }
    units += texts.size();
    // A payload without units still gives a line. The joined text is then empty, which leaves two
    // spaces before "entries=", and the oracle has to print them too.
    const std::string ours = fmt::format("{} {} entries={}", name, fmt::join(texts, " | "),
                                         count_user_data_entries(payload, SaveSection{"GameUserData", s, e}));
    std::string line;
    // A missing line ends the test, since nothing is left to compare. A differing line only fails
    // its own check, so the other payloads are still compared.
    ASSERT_TRUE(std::getline(theirs, line)) << name;
    EXPECT_EQ(ours, line);
    ++lines;
  }
  EXPECT_EQ(lines, 200u);
  EXPECT_GT(units, 100u);  // the seeds plant records that pass, not only near misses
  EXPECT_GT(with_items, 30u);
}

// One record written by hand at offset 0 of a 200-byte payload.
struct Record {
  // With the defaults, the person is at 0, the class at 4, the nine stats at 16 to 33, the level
  // at 34, the total experience at 35, the maximum HP at 39 and the mastery count at 43.
  uint32_t person = 1, klass = 2;
  uint64_t gap = 0;        // i: bytes between +8 and the stats beyond the fixed 8
  uint16_t stat = 10;
  uint64_t zeros = 0;      // g
  uint8_t level = 3;
  // The total includes the levels already gained: at level 3 the test expects 291 to read as 91,
  // which is 291 less two levels of 100.
  uint16_t total = 291;
  uint32_t hp = 40;        // a u32 when 5..999
  uint8_t hp1 = 0, hp2 = 0;  // used when hp is 0
  std::vector<std::pair<uint8_t, uint16_t>> masteries = {{0, 100}, {3, 2600}};
  uint64_t mastery_gap = 0;
  std::vector<std::pair<uint8_t, uint32_t>> items = {{'A', 7}};
  uint8_t spells = 0;
};

// Lays the fields out one after another, each position derived from the one before. The put
// helpers grow the buffer but plain indexing does not, so a record must fit in the 200 bytes.
qv::Bytes record_payload(const Record& r) {
  qv::Bytes p(200, 0);
  put_u32(p, 0, r.person);
  put_u32(p, 4, r.klass);
  const uint64_t s = 16 + r.gap;
  for (int k = 0; k < 9; ++k) put_u16(p, s + 2 * k, r.stat);
  const uint64_t l = s + 18 + r.zeros;
  p[l] = r.level;
  put_u16(p, l + 1, r.total);
  if (r.hp) {
    put_u32(p, l + 5, r.hp);
  } else {
    // The two 0xFF bytes push the four-byte reading far above 999. For 45 and 6 it is 0xFFFF062D,
    // so only the one-byte reading of 45 is left.
    p[l + 5] = r.hp1, p[l + 6] = r.hp2, p[l + 7] = 0xFF, p[l + 8] = 0xFF;
  }
  uint64_t c = l + 9 + r.mastery_gap;
  p[c] = static_cast<uint8_t>(r.masteries.size());
  for (size_t k = 0; k < r.masteries.size(); ++k) {
    // An entry takes three bytes, the kind and then a u16 of experience.
    p[c + 1 + 3 * k] = r.masteries[k].first;
    put_u16(p, c + 2 + 3 * k, r.masteries[k].second);
  }
  // Without items the rest stays zero, so no item list header is written.
  if (r.items.empty()) return p;
  const uint64_t q = c + 1 + 3 * r.masteries.size();
  put_u32(p, q, 0x123);
  // The first count leaves out the spells, so `spells` must not exceed the number of items, or the
  // byte would wrap round.
  p[q + 5] = static_cast<uint8_t>(r.items.size() - r.spells);
  p[q + 6] = r.spells;
  uint64_t x = q + 7;
  for (auto [tag, key] : r.items) {
    p[x] = tag;
    put_u32(p, x + 1, key);
    // An entry tagged 'A' is the tag and a four-byte key. Any other tag takes eight bytes more,
    // left zero here, so a wrong step would misplace every later entry.
    x += tag == 'A' ? 5 : 13;
  }
  return p;
}

TEST(SlotUnits, RecordEdgeCases) {
  SaveIdTables ids;
  ids.persons = {{1, "Brannock"}};
  ids.classes = {{2, "Knight"}};
  ids.items = {{7, "Sword"}, {8, "Fire"}};
  struct Case {
    const char* what;
    Record r;
    size_t units;
    std::function<void(const SlotUnit&)> check;
  };
  // Stored as bytes 0 and 1, a stat of 256 looks like 1 when read one byte late. The ninth stat of
  // that shifted window takes in the level byte 3 and becomes 0x0301, or 769, so the shifted
  // window does not pass either.
  Record big_stats;
  big_stats.stat = 256;
  Record level0, level100, unsorted, bad_item, one_byte_hp, zeros4, exp_out, classless, two_lists, tie_lists;
  level0.level = 0;
  level100.level = 100;
  // 9999 in every experience: no shifted window reads a passing list out of these bytes.
  unsorted.masteries = {{2, 9999}, {2, 9999}};
  unsorted.items = {};
  bad_item.items = {{'A', 7}, {'a', 99}};
  one_byte_hp.hp = 0, one_byte_hp.hp1 = 45, one_byte_hp.hp2 = 6;
  zeros4.zeros = 4;
  exp_out.total = 1000;
  classless.klass = 12345;
  // A null check goes with the cases that expect no unit, as there is nothing to inspect.
  const Case cases[] = {
      {"a plain record", Record{}, 1,
       [](const SlotUnit& u) {
         EXPECT_EQ(u.name, "Brannock");
         EXPECT_EQ(u.stats_offset, 16u);
         EXPECT_EQ(u.level_offset, 34u);
         EXPECT_EQ(u.level, 3);
         EXPECT_EQ(u.experience, 91);  // 291 at level 3
         EXPECT_EQ(u.max_hp, 40);
         EXPECT_EQ(u.hp_width, 4);
         ASSERT_EQ(u.masteries.size(), 2u);
         // The offset of a mastery points at its experience and not at its kind. The count is at
         // 43, the second entry's kind at 47 and its experience at 48.
         EXPECT_EQ(u.masteries[1].offset, 34u + 9 + 1 + 3 + 1);
         EXPECT_EQ(u.masteries[1].experience, 2600);
         ASSERT_EQ(u.items.size(), 1u);
         EXPECT_EQ(u.items[0].item_id, 7u);
       }},
      {"stats of 256 at every offset", big_stats, 0, nullptr},
      {"level 0", level0, 0, nullptr},
      {"level 100", level100, 0, nullptr},
      {"four zero bytes before the level", zeros4, 1, [](const SlotUnit& u) { EXPECT_EQ(u.level_offset, 16u + 18 + 4); }},
      {"total experience out of range", exp_out, 1, [](const SlotUnit& u) { EXPECT_EQ(u.experience, 0); }},
      {"maximum HP in one byte", one_byte_hp, 1,
       [](const SlotUnit& u) {
         EXPECT_EQ(u.hp_width, 1);
         EXPECT_EQ(u.max_hp, 45);
       }},
      {"kinds not increasing: no masteries", unsorted, 1,
       [](const SlotUnit& u) {
         // Kind 2 appears twice, and equal kinds already break the rule that they increase. The
         // unit itself is still found.
         EXPECT_TRUE(u.masteries.empty());
         EXPECT_TRUE(u.items.empty());
       }},
      {"one key not an item: the list is refused", bad_item, 1, [](const SlotUnit& u) { EXPECT_TRUE(u.items.empty()); }},
      {"class not in the class table", classless, 0, nullptr},
  };
  for (const auto& c : cases) {
    const auto units = read_slot_fields(record_payload(c.r), ids);
    ASSERT_EQ(units.size(), c.units) << c.what;
    if (c.check && !units.empty()) c.check(units[0]);
  }
  // Without persons nothing is found; without classes any class passes; 80 bytes hold nothing.
  EXPECT_TRUE(read_slot_fields(record_payload(Record{}), SaveIdTables{{}, ids.classes, ids.items}).empty());
  // The same class id 12345 was refused above, where the class table had entries.
  EXPECT_EQ(read_slot_fields(record_payload(classless), SaveIdTables{ids.persons, {}, ids.items}).size(), 1u);
  // The plain record ends at byte 62, so all of it is still present in 80 bytes. The payload is
  // refused for its length and not for a cut record.
  qv::Bytes short_payload = record_payload(Record{});
  short_payload.resize(80);
  EXPECT_TRUE(read_slot_fields(short_payload, ids).empty());

  // Two mastery lists in the window: 3 entries then 5, the 5 win; 4 and 4, the earlier.
  for (auto [first, second, want] : {std::tuple{3, 5, 5}, std::tuple{4, 4, 4}}) {
    qv::Bytes p = record_payload(Record{.masteries = {}, .items = {}});
    // The second list begins right after the first: at 53 when the first has three entries, at 56
    // when it has four.
    const uint64_t c1 = 34 + 9, c2 = 34 + 9 + 1 + 3 * first;
    for (auto [c, m] : {std::pair{c1, first}, std::pair{c2, second}}) {
      p[c] = static_cast<uint8_t>(m);
      for (int k = 0; k < m; ++k) p[c + 1 + 3 * k] = static_cast<uint8_t>(k), put_u16(p, c + 2 + 3 * k, 1);
    }
    const auto units = read_slot_fields(p, ids);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].masteries.size(), static_cast<size_t>(want));
    // The expected offset is that of the winning list's first experience, two bytes past its
    // count: 55 for the longer second list, 45 for the tie.
    EXPECT_EQ(units[0].masteries[0].offset, (want == 5 && first == 3 ? c2 : c1) + 2);
  }
}

}  // namespace
}  // namespace tarnwick
