// Hook-site files: the strict and lenient readers, build IDs, collecting from
// the mods, the merged list and whether the built game lacks the sites.

#include <gtest/gtest.h>

#include <filesystem>

#include "qv-core/bytes.h"
#include "tarnwick/mods/hook_sites.h"
#include "tests/support/nso_writer.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::TempDir;
using qv::test::write_file;

TEST(SitesFormat, StrictReaderMessages) {
  struct Case {
    std::string text, error;
  } const cases[] = {
      {"@nsobid\n", "m.sites:1: @nsobid takes one build ID"},
      {"\n# c\n@NSOBID a b\n", "m.sites:3: @nsobid takes one build ID"},
      {"MIDHOOK 0x7100000000\n", "m.sites:1: \"MIDHOOK\" is not a site a mod can add (inline, midhook, entryhook)"},
      {"inline\n", "m.sites:1: expected \"<kind> <guest address in hex>\""},
      {"inline 0x7100000000 extra\n", "m.sites:1: expected \"<kind> <guest address in hex>\""},
      {"inline 0x\n", "m.sites:1: expected \"<kind> <guest address in hex>\""},
      {"inline -0x7100000000\n", "m.sites:1: expected \"<kind> <guest address in hex>\""},
      {"inline 0x10000000000000000\n", "m.sites:1: expected \"<kind> <guest address in hex>\""},
      {"inline 0x7100000002\n", "m.sites:1: 0x7100000002 is not an instruction address in main (main is at 0x7100000000)"},
      {"entryhook 0x7500000000\n", "m.sites:1: 0x7500000000 is not an instruction address in main (main is at 0x7100000000)"},
      {"inline 0x70fffffffc\n", "m.sites:1: 0x70fffffffc is not an instruction address in main (main is at 0x7100000000)"},
  };
  // The last three texts test the address itself: 0x7100000002 is not a multiple of four,
  // 0x7500000000 lies just past the allowed range, and 0x70fffffffc just below it.
  for (const Case& c : cases) EXPECT_EQ(parse_sites(c.text, "m.sites").error().message(), c.error) << c.text;

  const auto ok = parse_sites("@nsobid AA\r\n@NSOBID BB\r\ninline 0x0x71000000A0\r\nmidhook 0X7100000010 # note\n"
                              "entryhook 7100000004\nentryhook +74FFFFFFFC\n",
                              "m.sites");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->nsobid, "BB");
  EXPECT_EQ(ok->sites, (std::vector<HookSite>{{"m.sites:3", "inline", 0x71000000A0},
                                               {"m.sites:4", "midhook", 0x7100000010},
                                               {"m.sites:5", "entryhook", 0x7100000004},
                                               {"m.sites:6", "entryhook", 0x74FFFFFFFC}}));
}

TEST(SitesFormat, LenientReaderAndLineEnds) {
  // Here a line that does not fit is dropped instead of failing the text, and any kind word
  // passes. The prefix 0X is not taken, so the y line is missing from the result, while 0x0x20
  // reads as 0x20.
  EXPECT_EQ(site_addresses("inline 0x7100000010\nANY 0x0x20 tail\nbad\nx zz\n# c 0x1\ny 0X30\nz +40"),
            (std::vector<SitePair>{{"inline", 0x7100000010}, {"ANY", 0x20}, {"z", 0x40}}));
  // Only a carriage return directly before a newline goes; the lone ones stay.
  EXPECT_EQ(crlf_to_lf("a\r\nb\rc\r\n\r"), "a\nb\rc\n\r");
}

TEST(SitesBuildIds, MatchingRules) {
  // The 16 digits padded with zeros to 64, the hex length of a 32-byte ID. Zeros beyond the
  // shorter ID do not matter, so an added 00 matches where 01 does not, but a 65th digit is
  // refused.
  const std::string id = "0123456789ABCDEF" + std::string(48, '0');
  struct Case {
    std::string nsobid;
    bool match;
  } const cases[] = {
      {"0123456789ABCDEF", true},         {" 0123456789abcdef\t", true}, {"0123456789ABCDE", false},
      {id, true},                         {id + "0", false},            {"0123456789ABCDEF00", true},
      {"0123456789ABCDEF01", false},      {"0123456789ABCDEG", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(nsobid_matches(c.nsobid, "0123456789ABCDEF"), c.match) << c.nsobid;
  EXPECT_TRUE(nsobid_matches(id, id));
}

// An engine folder with a main of the given module ID and text range, the
// base list, and a mods folder.
class Sites : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = dir_ / "engine";
    mods_ = dir_ / "mods";
    // main's code thus runs from 0x7100001000 up to, not including, 0x7100005000.
    write_main(0x1000, 0x4000);
    // The surplus blank lines at the end let the merge test show that they shrink to one.
    write_file(base_sites_path(engine_), "# base\ninline 0x7100001000\n\r\n\n");
    fs::create_directories(mods_);
  }
  void write_main(uint32_t text_offset, uint32_t text_size) {
    qv::test::NsoContents c;
    c.text.bytes.assign(16, 0);
    c.text.memory_offset = text_offset;
    for (size_t i = 0; i < 8; ++i) c.module_id[i] = static_cast<uint8_t>(0xA0 + i);
    qv::Bytes main = qv::test::write_nso(c);
    // Set after writing, so the header can claim 0x4000 bytes of code while the file stores 16.
    qv::store_le<uint32_t>(main.data() + 0x18, text_size);  // the range the sites are tested against
    write_file(engine_ / "game" / "dump" / "exefs" / "main", main);
  }
  static constexpr std::string_view kId = "A0A1A2A3A4A5A6A7";
  fs::path merged_path() const { return engine_ / "work" / "build" / "ravk-mod-sites" / "main.sites"; }
  fs::path built_path() const { return engine_ / "game-build" / "ravk" / "build" / "release" / "ravk.sites"; }
  TempDir dir_;
  fs::path engine_, mods_;
};

TEST_F(Sites, BuildIdOfTheBuiltMain) {
  EXPECT_EQ(built_main_build_id(engine_), std::string(kId));
  // One byte short of the end of the module ID, which an NSO header holds at 0x40 to 0x5F.
  write_file(engine_ / "game" / "dump" / "exefs" / "main", std::string(95, 'x'));
  EXPECT_EQ(built_main_build_id(engine_), std::nullopt);
  write_file(engine_ / "game" / "dump" / "exefs" / "main", std::string(96, '\0'));
  EXPECT_EQ(built_main_build_id(engine_), std::nullopt);  // nothing left after the zeros
}

TEST_F(Sites, CollectsMergesAndKeepsAnUnchangedFile) {
  EXPECT_EQ(collect_hook_sites(engine_, mods_).value().path, base_sites_path(engine_));  // no mod sites
  EXPECT_FALSE(fs::exists(merged_path()));

  // The leading underscore of a mod that is switched off does not keep its sites out, and the
  // label below drops it.
  write_file(mods_ / "_B" / "exefs" / "b.sites", fmt::format("@nsobid {}\ninline 0x7100002000\nmidhook 0x7100001000\n", kId));
  // The exefs folder is found below x and in another letter case, and the label names it without
  // x. 0x7100004ffc is the last instruction in the range.
  write_file(mods_ / "A" / "x" / "ExeFS" / "z.sites", fmt::format("@nsobid {}\r\ninline 0x7100001000\r\nentryhook 0x7100004ffc\r\n", kId));
  write_file(mods_ / "A" / "x" / "ExeFS" / "a.SITES", fmt::format("@nsobid {}\ninline 0x7100002000\n", kId));
  // Sites for another build are passed over without an error.
  write_file(mods_ / "A" / "x" / "ExeFS" / "other.sites", "@nsobid FFFFFFFFFFFFFFFF\ninline 0x7100003000\n");
  write_file(mods_ / "A" / "x" / "ExeFS" / "deeper" / "d.sites", "not read: below the exefs folder");

  const auto collected = collect_hook_sites(engine_, mods_);
  ASSERT_TRUE(collected) << collected.error().message();
  EXPECT_EQ(collected->path, merged_path());
  // Counts repeats: one from a.SITES, two from z.sites and two from b.sites. The merged text drops
  // the inline site already in the base list and the second 0x7100002000, but keeps the midhook at
  // 0x7100001000, because its kind differs.
  EXPECT_EQ(collected->sites.size(), 5u);
  const std::string merged =
      "# base\ninline 0x7100001000\n\n# ---- added by mods (exefs/*.sites)\n"
      "inline 0x7100002000   # A/exefs/a.SITES:2\n"
      "entryhook 0x7100004ffc   # A/exefs/z.sites:3\n"
      "midhook 0x7100001000   # B/exefs/b.sites:3\n";
  EXPECT_EQ(qv::test::read_file_text(merged_path()), merged);

  const auto stamp = fs::last_write_time(merged_path());
  // Moved back an hour so that a rewrite would show even on a file system with coarse times.
  fs::last_write_time(merged_path(), stamp - std::chrono::hours(1));
  ASSERT_TRUE(collect_hook_sites(engine_, mods_));
  EXPECT_EQ(fs::last_write_time(merged_path()), stamp - std::chrono::hours(1));  // unchanged: not rewritten
  write_file(merged_path(), "stale");
  ASSERT_TRUE(collect_hook_sites(engine_, mods_));
  EXPECT_EQ(qv::test::read_file_text(merged_path()), merged);
}

TEST_F(Sites, ProblemsOfTheModsSites) {
  write_file(mods_ / "A" / "exefs" / "a.sites", "inline 0x7100002000\n");
  EXPECT_EQ(hook_sites_problem(engine_, mods_), "A/exefs/a.sites has no @nsobid line (the build ID of the main its sites are for)");
  EXPECT_EQ(collect_hook_sites(engine_, mods_).error().message(), *hook_sites_problem(engine_, mods_));
  // 0x7100005000 is the first address past the code: 0x7100000000 + 0x1000 + 0x4000.
  write_file(mods_ / "A" / "exefs" / "a.sites", fmt::format("@nsobid {}\ninline 0x7100005000\n", kId));
  EXPECT_EQ(hook_sites_problem(engine_, mods_), "A/exefs/a.sites:2: 0x7100005000 is outside main's code");
  write_file(mods_ / "A" / "exefs" / "a.sites", fmt::format("@nsobid {}\nMIDHOOK 0x7100002000\n", kId));
  EXPECT_EQ(hook_sites_problem(engine_, mods_),
            "A/exefs/a.sites:2: \"MIDHOOK\" is not a site a mod can add (inline, midhook, entryhook)");
  write_file(mods_ / "A" / "exefs" / "a.sites", "\xff");
  EXPECT_EQ(hook_sites_problem(engine_, mods_), "A/exefs/a.sites: the file is not UTF-8 text");
  fs::remove(engine_ / "game" / "dump" / "exefs" / "main");
  // With no main to compare with, the check reports nothing although the file is still unreadable,
  // and collecting fails on the missing ID first.
  EXPECT_EQ(hook_sites_problem(engine_, mods_), std::nullopt);
  EXPECT_EQ(collect_hook_sites(engine_, mods_).error().message(),
            "main's build ID cannot be read from game\\dump\\exefs\\main");
  // Without main's header no range is tested.
  write_file(mods_ / "A" / "exefs" / "a.sites", "@nsobid A0A1A2A3A4A5A6A7\ninline 0x7100005000\n");
  const std::vector<HookSite> far = {{"A/exefs/a.sites:2", "inline", 0x7100005000}};
  EXPECT_TRUE(merge_hook_sites(engine_, far));
  fs::remove(base_sites_path(engine_));
  EXPECT_TRUE(merge_hook_sites(engine_, far).error().message().starts_with(base_sites_path(engine_).string() + ": "));
}

TEST_F(Sites, WhetherTheBuiltGameLacksTheSites) {
  EXPECT_EQ(built_game_lacks_sites(engine_, mods_), std::nullopt);  // no built list
  write_file(built_path(), "");
  EXPECT_EQ(built_game_lacks_sites(engine_, mods_), false);  // no mod sites
  write_file(mods_ / "A" / "exefs" / "a.sites", fmt::format("@nsobid {}\ninline 0x7100002000\nmidhook 0x7100003000\n", kId));
  EXPECT_EQ(built_game_lacks_sites(engine_, mods_), true);  // an empty built list
  const std::string merged = merge_hook_sites(engine_, collect_mod_sites(mods_, kId).value()).value();
  // Line ends must not count as a difference, so the merged text is stored with CRLF.
  std::string crlf;
  for (char c : merged) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(built_path(), crlf);
  EXPECT_EQ(built_game_lacks_sites(engine_, mods_), false);
  // The base list's own site is missing here too, and does not count.
  write_file(built_path(), "inline 0x7100002000\r\nmidhook 0x7100003000\r\nother 0x1\r\n");
  EXPECT_EQ(built_game_lacks_sites(engine_, mods_), false);  // every site there, other lines differ
  write_file(built_path(), "inline 0x7100002000\r\n");
  EXPECT_EQ(built_game_lacks_sites(engine_, mods_), true);
  // Sites that cannot be read give no answer rather than a claim that they are missing.
  write_file(mods_ / "A" / "exefs" / "a.sites", "broken");
  EXPECT_EQ(built_game_lacks_sites(engine_, mods_), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
