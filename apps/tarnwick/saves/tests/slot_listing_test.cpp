// The slot listing of a save folder: which files are listed, their kinds,
// problems, player fields, tagged bytes, portraits and order.

#include "tarnwick/saves/slot_listing.h"

#include <gtest/gtest.h>

#include "qv-core/digest.h"
#include "slot_fixture.h"
#include "tarnwick/saves/portraits.h"
#include "tarnwick/saves/saves_state.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::TempDir;
using qv::test::write_file;
using test::put_u16;
using test::put_u32;

std::vector<std::string> names_of(const std::vector<SlotListing>& l) {
  std::vector<std::string> out;
  for (const auto& s : l) out.push_back(s.relative_name);
  return out;
}

TEST(SlotListing, WhichFilesAreListedAndTheirKinds) {
  TempDir dir;
  for (const char* n : {"save01", "save01.orig", "save01.tmp", "save01.BAK", "Global", ".tarnwick-empty", "x.meta",
                        "save02.Orig", "save03.Bak", ".tmp", "y.before-restore"})
    write_file(dir / n, "x");
  std::vector<std::string> names = names_of(load_save_slot(dir.path(), {}));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"save01", "save02.Orig"}));

  struct Case {
    const char* name;
    SlotKind kind;
  };
  const Case kinds[] = {{"autosave1", SlotKind::Auto}, {"Chapter03", SlotKind::Manual}, {"manual", SlotKind::Manual},
                        {"save", SlotKind::Manual},    {"sav", SlotKind::Other},        {"quick01", SlotKind::Other},
                        {"AUTO", SlotKind::Auto},      {"\xff" "auto", SlotKind::Other}};
  for (const auto& c : kinds) EXPECT_EQ(slot_kind_of(c.name), c.kind) << c.name;
}

TEST(SlotListing, SummariesAndOrder) {
  TempDir dir;
  // A slot with player data, tagged bytes and two units, the second with a portrait.
  qv::Bytes p(600, 0);
  put_u32(p, 0, 500 + 32);                                   // section table at 500
  put_u32(p, 500, qv::fnv1_32(std::span(reinterpret_cast<const uint8_t*>("GameUserData"), 12)));
  put_u32(p, 504, 200 + 32);                                 // GameUserData at 200
  put_u32(p, 200, 300 + 32);                                 // ends at 300
  p[204] = 0x17;
  put_u32(p, 210, 999);
  put_u32(p, 214, 42);
  p[12] = 0x0F, p[13] = 2, p[14] = 9, p[15] = 1;
  // Units at 20 and 110: persons 1 (no portrait) and 2 ("Zelph").
  for (uint64_t at : {uint64_t{20}, uint64_t{110}}) {
    put_u32(p, at, at == 20 ? 0x11111111 : 0x22222222);
    for (int k = 0; k < 9; ++k) put_u16(p, at + 16 + 2 * k, 5);
    p[at + 34] = 4;
    put_u32(p, at + 34 + 5, 30);
  }
  write_file(dir / "save01", test::slot_bytes(p));
  write_file(dir / "sub" / "autosave", test::slot_bytes(p));
  write_file(dir / "small", std::string(100, 's'));
  fs::last_write_time(dir / "save01", fs::file_time_type::clock::now() - std::chrono::hours(1));
  fs::last_write_time(dir / "small", fs::last_write_time(dir / "save01"));
  std::error_code no_links;  // where links cannot be made, there is none to pass over
  fs::create_symlink(dir / "gone", dir / "dangling", no_links);  // links are no files of the tree

  SaveIdTables ids;
  ids.persons = {{0x11111111, "Tomm"}, {0x22222222, "Zelph the Bold"}};
  const auto listed = load_save_slot(dir.path(), ids);
  // Newest first; equal times by relative name.
  EXPECT_EQ(names_of(listed), (std::vector<std::string>{"sub/autosave", "save01", "small"}));
  const SlotListing& s = listed[1];
  EXPECT_EQ(s.kind, SlotKind::Manual);
  EXPECT_TRUE(s.decoded && s.checksums_ok);
  EXPECT_EQ(s.gold, 999u);
  EXPECT_EQ(s.renown, 42u);
  EXPECT_EQ(s.tagged_bytes[0], 2);
  EXPECT_EQ(s.tagged_bytes[2], 1);
  EXPECT_EQ(s.unit_count, 2u);
  EXPECT_EQ(s.portrait, "zelph");
  EXPECT_EQ(listed[0].kind, SlotKind::Auto);
  const SlotListing& bad = listed[2];
  EXPECT_EQ(bad.problems, std::vector<std::string>{"not a Harrowmere save slot"});
  EXPECT_FALSE(bad.decoded || bad.checksums_ok);
  EXPECT_FALSE(bad.gold);
  EXPECT_EQ(bad.unit_count, 0u);
  EXPECT_EQ(bad.size, 100u);

  // Tagged bytes need 17 bytes and 0x0F at 12.
  qv::Bytes q(16, 0);
  q[12] = 0x0F;
  write_file(dir / "t16", test::slot_bytes(q));
  q[12] = 0x0E;
  q.resize(40);
  write_file(dir / "t40", test::slot_bytes(q));
  for (const auto& l : load_save_slot(dir.path(), ids))
    if (l.file_name.starts_with("t")) {
      EXPECT_FALSE(l.tagged_bytes[0]) << l.file_name;
    }
}

// A slot whose checksums do not match its bytes still reads: it is told
// apart from one that does not decode, never counted with it.
TEST(SlotListing, AChecksumOffIsNotUnreadable) {
  TempDir dir;
  qv::Bytes file = test::slot_bytes(qv::Bytes(400, 7));
  file[268] ^= 0xFF;  // the payload checksum
  write_file(dir / "save01", file);
  const auto listed = load_save_slot(dir.path(), {});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].decoded);
  EXPECT_FALSE(listed[0].checksums_ok);
  EXPECT_EQ(listed[0].problems, std::vector<std::string>{"payload checksum mismatch"});
  const ProfileSlots summary = summarise_slots(listed);
  EXPECT_EQ(summary.readable, 1u);
  EXPECT_EQ(profile_status_text(summary, false), std::pair(std::string("1 slot, 1 with a checksum off"), Tone::Info));
}

TEST(SlotListing, PortraitsByKeywordInTableOrder) {
  struct Case {
    const char* text;
    std::optional<std::string> key;
  };
  const Case cases[] = {{"BRANNOCK the elder", "brannock"}, {"zelph and gorvix", "gorvix"}, {"王子ゼルフ様", "zelph"},
                        {"nobody", std::nullopt},           {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(portrait_for_name(c.text), c.key) << c.text;
}

}  // namespace
}  // namespace tarnwick
