/*
 * Checks the launcher icon as an ICO file, its split into a group directory plus seven images, and
 * the stamping of those into a built game executable. The first test compares offsets and bytes
 * between the file and the resources made from it. The stamping tests build a Game, which sets
 * QV_ENGINE and puts an executable where the built game belongs, then call stamp_game_icon, which
 * takes no path, and read the result back through ResourceModule.
 */
#include <filesystem>

#include <gtest/gtest.h>

// GCC 12 misreads the copies of a variant holding a u16string in the tables below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "qv-platform/environment.h"
#include "qv-platform/resources.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/icon_stamp.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using qv::platform::kResourceGroupIcon;
using qv::platform::kResourceIcon;
using qv::platform::ResourceEntry;
using tarnwick::test::LauncherEnv;
namespace fs = std::filesystem;

// Joins four bytes with the lowest first, so 00 00 01 00 reads as 0x00010000. The top byte is
// widened before its shift because a value of 0x80 or more would not fit a signed int. There is no
// bounds check: at + 3 has to lie inside b.
uint32_t le32(qv::ByteSpan b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

TEST(LauncherIcon, SevenMasklessImagesAndTheirGroupDirectory) {
  const qv::ByteSpan ico = launcher_icon();
  // The size follows from the layout: 6 bytes of header, 7 entries of 16 bytes, 7 image headers of
  // 40 bytes and 4 bytes for each of 90176 pixels, so 6 + 112 + 280 + 360704 = 361102.
  ASSERT_EQ(ico.size(), 361102u);
  EXPECT_EQ(le32(ico, 0), 0x00010000u);  // reserved 0, type 1
  EXPECT_EQ(ico[4], 7);
  const unsigned sizes[] = {16, 24, 32, 48, 64, 128, 256};
  for (size_t i = 0; i < 7; ++i) {
    const size_t e = 6 + 16 * i;
    // The size field is one byte wide, so 256 is stored as 0; the mask gives the same result here.
    EXPECT_EQ(ico[e], sizes[i] & 0xFF);
    EXPECT_EQ(ico[e + 4] | (ico[e + 5] << 8), 0) << "planes";
    EXPECT_EQ(ico[e + 6], 32);
    // With 32 bits per pixel, the 16 pixel image takes 40 + 16 * 16 * 4 = 1064 bytes. A mask would
    // make the entry's size larger.
    EXPECT_EQ(le32(ico, e + 8), 40 + sizes[i] * sizes[i] * 4) << "no mask";
    // The entry's last field is the image's offset in the file, so the inner read finds the image
    // and the outer one reads its first field.
    EXPECT_EQ(le32(ico, le32(ico, e + 12)), 40u) << "header size";
  }

  const auto res = icon_group_resources(3);
  ASSERT_TRUE(res);
  // 6 bytes of header and 7 entries of 14 bytes.
  ASSERT_EQ(res->group.size(), 104u);
  ASSERT_EQ(res->images.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    // A group entry is two bytes shorter than a file entry because a 16-bit resource id takes the
    // place of the 32-bit file offset. The eight bytes before the image size are the same in both.
    const size_t g = 6 + 14 * i, e = 6 + 16 * i;
    EXPECT_TRUE(std::equal(ico.begin() + e, ico.begin() + e + 8, res->group.begin() + g));
    EXPECT_EQ(le32(res->group, g + 8), le32(ico, e + 8));
    // Ids count up from the argument, so the images get 3 to 9, and the directory has to name the
    // same ids as the image list.
    EXPECT_EQ(res->group[g + 12] | (res->group[g + 13] << 8), 3 + i);
    EXPECT_EQ(res->images[i].first, 3 + i);
    // The images point into the icon's own bytes instead of holding copies, so they are usable
    // only as long as those bytes live.
    EXPECT_EQ(res->images[i].second.data(), ico.data() + le32(ico, e + 12));
  }

  // An image reaching one byte past the end of the file: none.
  qv::Bytes broken(ico.begin(), ico.end());
  broken.pop_back();
  EXPECT_FALSE(icon_group_resources(broken, 1));
  // The first directory entry ends at byte 22, so 20 bytes cut it short.
  EXPECT_FALSE(icon_group_resources(qv::ByteSpan(ico).first(20), 1));
}

// The built game as a real executable (a PE under wine), resources seeded
// through the same update the stamp uses.
struct Game {
  LauncherEnv env;
  fs::path exe;
  Game() {
    const fs::path engine = tarnwick::test::make_stand_in_engine(env.root() / "engine", {.built = true});
    qv::platform::set_env_text("QV_ENGINE", engine.string());
    exe = built_game_exe_path(engine);
    fs::remove(exe);  // copy_file of mingw's library cannot replace a file
    fs::copy_file(QV_TOOL_STAND_IN, exe);
  }
  // Adds 64 filler bytes under each id, so an old image left in place cannot pass for a stamped
  // one. It returns void because the ASSERT macros need that.
  void seed(const std::vector<std::pair<uint16_t, ResourceEntry>>& rows) {
    auto update = qv::platform::ResourceUpdate::begin(exe);
    ASSERT_TRUE(update) << update.error().text();
    const qv::Bytes junk(64, 0xAB);
    for (const auto& [type, entry] : rows) update->add(type, entry, junk);
    ASSERT_TRUE(update->commit());
  }
  // Uses EXPECT because a function with a return value cannot hold ASSERT; a module that does not
  // open is reported and then gives an empty list.
  std::vector<ResourceEntry> list(uint16_t type) const {
    auto module = qv::platform::ResourceModule::open(exe);
    EXPECT_TRUE(module);
    return module ? module->list(type) : std::vector<ResourceEntry>{};
  }
  // The write time of the file that holds the resources, which shows whether a stamp wrote
  // anything.
  fs::file_time_type stamp_time() const { return fs::last_write_time(qv::platform::resource_table_path(exe)); }
};

// The list expected after a stamp: seven ids in a row in one language, so first = 3 gives 3 to 9.
std::vector<ResourceEntry> icons(uint16_t first, uint16_t language) {
  std::vector<ResourceEntry> out;
  for (uint16_t i = 0; i < 7; ++i) out.push_back({uint16_t(first + i), language});
  return out;
}

TEST(StampGameIcon, ReplacesIconsAndGroupsOnceAndKeepsTheirIds) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint16_t, ResourceEntry>> seeded;
    // The single group that has to remain, and below it the lowest icon id, from which the new ids
    // count up.
    ResourceEntry group;
    uint16_t first;
  };
  const std::u16string named = u"MAINICON";
  const Case cases[] = {
      {"no icon resource at all", {}, {uint16_t{1}, 1033}, 1},
      {"icons 3 to 9 under group 2",
       {{kResourceIcon, {uint16_t{3}, 1031}}, {kResourceIcon, {uint16_t{9}, 1031}}, {kResourceIcon, {uint16_t{5}, 1031}},
        {kResourceGroupIcon, {uint16_t{2}, 1031}}},
       {uint16_t{2}, 1031},
       3},
      {"two groups, a named one first",
       {{kResourceIcon, {uint16_t{4}, 1033}}, {kResourceGroupIcon, {named, 1033}},
        {kResourceGroupIcon, {uint16_t{7}, 2057}}},
       {named, 1033},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    // Wine's UpdateResourceW keeps a resource deleted without a replacement
    // (the second group), so the one-group outcome is checked here only.
    if (c.seeded.size() > 2 && std::holds_alternative<std::u16string>(c.group.name)) continue;
#endif
    Game game;
    if (!c.seeded.empty()) game.seed(c.seeded);
    const auto stamped = stamp_game_icon();
    ASSERT_TRUE(stamped) << stamped.error().text();
    EXPECT_TRUE(*stamped);
    // The icons take over the group's language: in the second case 3, 5 and 9 in 1031 become 3 to
    // 9, all in 1031.
    EXPECT_EQ(game.list(kResourceIcon), icons(c.first, std::get_if<uint16_t>(&c.group.name) ? c.group.language : 1033));
    // Comparing the whole list also shows that group 7 of the third case is gone.
    ASSERT_EQ(game.list(kResourceGroupIcon), std::vector<ResourceEntry>{c.group});
    auto module = qv::platform::ResourceModule::open(game.exe);
    ASSERT_TRUE(module);
    EXPECT_EQ(module->find(kResourceGroupIcon, c.group), icon_group_resources(c.first)->group);
    const auto first_image = module->find(kResourceIcon, {c.first, c.group.language});
    ASSERT_TRUE(first_image);
    EXPECT_TRUE(std::ranges::equal(*first_image, icon_group_resources(c.first)->images[0].second));
    module = qv::platform::ResourceModule::open(game.env.root());  // a folder is no module
    EXPECT_FALSE(module);

    // A second stamp has to succeed, report false and leave the file's write time alone.
    const auto before = game.stamp_time();
    const auto again = stamp_game_icon();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "already stamped";
    EXPECT_EQ(game.stamp_time(), before);
  }
}

// A missing engine is an error, while an engine without a built game is a plain false.
TEST(StampGameIcon, NothingToStampOrNoEngine) {
  {
    LauncherEnv env;
    const auto r = stamp_game_icon();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the engine was not found");
  }
  {
    Game game;
    fs::remove(game.exe);
    EXPECT_EQ(stamp_game_icon(), false) << "no built game";
    // Something now exists at the path, but it is no file to stamp, so the result stays false.
    fs::create_directory(game.exe);
    EXPECT_EQ(stamp_game_icon(), false) << "a folder named like it";
  }
}

}  // namespace
