/*
 * Checks how a folder of NSO modules is listed: which files count as modules, what order they come
 * in, what is reported for each, and how an NPDM beside them is found. ExefsTest writes files into
 * its own temporary folder and then calls read_exefs_dir on it; read_exefs_npdm takes the listing
 * that call returned. The last test calls the ordering functions directly and needs no files.
 */
#include "qv-format/exefs.h"

#include <gtest/gtest.h>

#include "tests/support/nso_writer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::Bytes;

class ExefsTest : public ::testing::Test {
 protected:
  void put(const std::string& name, const Bytes& bytes) { qv::test::write_file(dir_ / name, bytes); }
  // The three segment sizes differ so that a mixed-up text, rodata or data size shows in a test.
  // The last value of each segment is its memory offset.
  static Bytes module(const std::string& name, bool lz4_text = false, bool lz4_rodata = false) {
    qv::test::NsoContents contents;
    contents.module_name = name;
    contents.name_padding = 4;
    contents.text = {Bytes(600, 0x11), lz4_text, 0};
    contents.rodata = {Bytes(300, 0x22), lz4_rodata, 0x1000};
    contents.data = {Bytes(100, 0x33), false, 0x2000};
    contents.bss_size = 0x800;
    return qv::test::write_nso(contents);
  }
  std::vector<std::string> names(const qv::format::ExefsDir& d) {
    std::vector<std::string> out;
    for (const auto& m : d.modules) out.push_back(m.file_name);
    return out;
  }

  qv::test::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order, and this one is built from
  // tmp_.
  const fs::path dir_ = tmp_.path();
};

TEST_F(ExefsTest, ListsModulesInLoadOrder) {
  // Written out of load order, so the expected list holds only if the reader sorts.
  for (const char* n : {"sdk", "subsdk9", "rtld", "main", "subsdk0"}) put(n, module(n));
  put("main.npdm", qv::test::write_npdm("Harrowmere", 2));
  put("subsdk", module("six"));
  // One letter short of subsdk, so it gets key 500 instead of 100 and lands between the subsdk
  // group and rtld (900).
  put("subsd", module("five"));
  // Neither this file nor "short" is listed: 255 bytes is one less than an NSO header.
  put("notes.txt", Bytes{'h', 'i', '\n'});
  put("short", Bytes(255, 0));
  // A folder is not listed even when it bears a module's name.
  fs::create_directories(dir_ / "subsdk1");
#if defined(_WIN32)
  // Windows file names ignore case (MAIN would be main) and links need privileges.
  const std::vector<std::string> expected{"main", "subsdk", "subsdk0", "subsdk9", "subsd", "rtld", "sdk"};
#else
  put("MAIN", module("upper"));
  // The link is left out too, although it points at a valid module.
  fs::create_symlink(dir_ / "main", dir_ / "subsdk2");
  // MAIN and subsd share key 500, so their bytes decide: 'M' (0x4D) comes before 's' (0x73).
  const std::vector<std::string> expected{"main", "subsdk", "subsdk0", "subsdk9", "MAIN", "subsd", "rtld", "sdk"};
#endif

  auto d = qv::format::read_exefs_dir(dir_);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->has_npdm);
  EXPECT_EQ(names(*d), expected);
}

TEST_F(ExefsTest, DescribesEachModule) {
  // Compressed text and rodata set the two low flag bits, giving flags 3, while data stays plain.
  put("main", module("main", true, true));
  auto d = qv::format::read_exefs_dir(dir_);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->modules.size(), 1u);
  const auto& m = d->modules[0];
  EXPECT_EQ(m.module_name, "main");
  EXPECT_EQ(m.codecs, (std::vector<std::string>{"lz4", "none"}));
  EXPECT_EQ(m.path, dir_ / "main");
  EXPECT_EQ(m.file_size, fs::file_size(dir_ / "main"));
  EXPECT_EQ(m.text_size, 600u);
  EXPECT_EQ(m.rodata_size, 300u);
  EXPECT_EQ(m.data_size, 100u);
  EXPECT_EQ(m.bss_size, 0x800u);
  EXPECT_EQ(m.flags, 3u);
  EXPECT_FALSE(d->has_npdm);
  // The call itself succeeds and holds an empty value: a folder without an NPDM is not an error.
  EXPECT_FALSE(*qv::format::read_exefs_npdm(*d));
}

// segment_codecs has one name per segment, while codecs drops repeats and keeps first-seen order:
// lz4, none, lz4 becomes lz4, none.
TEST_F(ExefsTest, NamesTheCodecOfEachSegment) {
  using Names = std::array<std::string, 3>;
  struct Case {
    bool lz4_text, lz4_rodata, lz4_data, rude;
    Names segment_codecs;
    std::vector<std::string> codecs;
  };
  const Case cases[] = {
      {false, false, false, false, {"none", "none", "none"}, {"none"}},
      {false, false, true, false, {"none", "none", "lz4"}, {"none", "lz4"}},
      {true, false, true, false, {"lz4", "none", "lz4"}, {"lz4", "none"}},
      {true, true, true, false, {"lz4", "lz4", "lz4"}, {"lz4"}},
      {false, true, false, true, {"none", "rude", "none"}, {"none", "rude"}},
  };
  for (const Case& c : cases) {
    qv::test::NsoContents contents;
    contents.module_name = "main";
    // The flag changes the codec name of compressed segments only; in the last case text and data
    // still read "none".
    contents.rude = c.rude;
    contents.text = {Bytes(64, 0x11), c.lz4_text, 0};
    contents.rodata = {Bytes(64, 0x22), c.lz4_rodata, 0x1000};
    contents.data = {Bytes(64, 0x33), c.lz4_data, 0x2000};
    put("main", qv::test::write_nso(contents));
    auto d = qv::format::read_exefs_dir(dir_);
    ASSERT_TRUE(d && d->modules.size() == 1);
    EXPECT_EQ(d->modules[0].segment_codecs, c.segment_codecs);
    EXPECT_EQ(d->modules[0].codecs, c.codecs);
  }
}

// The module is still listed; only its name is lost.
TEST_F(ExefsTest, NameBeyondTheProbedBytesIsEmpty) {
  qv::test::NsoContents contents;
  contents.module_name = "main";
  contents.name_padding = 600;  // the text segment starts past byte 512
  contents.text = {Bytes(16, 1), false, 0};
  put("main", qv::test::write_nso(contents));
  auto d = qv::format::read_exefs_dir(dir_);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->modules.size(), 1u);
  EXPECT_EQ(d->modules[0].module_name, "");
}

TEST_F(ExefsTest, ReadsMainNpdm) {
  put("main.npdm", qv::test::write_npdm("Harrowmere", 2));
  auto d = qv::format::read_exefs_dir(dir_);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->modules.empty());
  EXPECT_TRUE(d->has_npdm);
  auto npdm = qv::format::read_exefs_npdm(*d);
  ASSERT_TRUE(npdm && *npdm);
  EXPECT_EQ((*npdm)->name, "Harrowmere");

  // The listing was made before this write, yet the new bytes are the ones refused: the NPDM is
  // read when asked for, not when listed.
  put("main.npdm", Bytes(100, 0));
  EXPECT_EQ(qv::format::read_exefs_npdm(*d).error().text(), "NPDM too small");

  fs::remove(dir_ / "main.npdm");
  // An .npdm file of another name sets has_npdm, but read_exefs_npdm still returns an empty value
  // without main.npdm.
  put("other.npdm", qv::test::write_npdm("x", 0));
  d = qv::format::read_exefs_dir(dir_);
  EXPECT_TRUE(d->has_npdm);
  EXPECT_FALSE(*qv::format::read_exefs_npdm(*d));
}

TEST_F(ExefsTest, MissingFolderNamesIt) {
  auto d = qv::format::read_exefs_dir(dir_ / "absent");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().outer(), fmt::format("reading ExeFS directory {}", (dir_ / "absent").string()));
}

TEST(ModuleOrder, KeysAndTies) {
  EXPECT_EQ(qv::format::module_order_key("main"), 0);
  EXPECT_EQ(qv::format::module_order_key("subsdk"), 100);
  EXPECT_EQ(qv::format::module_order_key("subsd"), 500);
  EXPECT_EQ(qv::format::module_order_key("MAIN"), 500);
  EXPECT_EQ(qv::format::module_order_key("rtld"), 900);
  EXPECT_EQ(qv::format::module_order_key("sdk"), 901);
  EXPECT_TRUE(qv::format::compare_module_order("subsdk", "subsdk0"));  // a prefix first
  // A name never sorts before itself, as std::sort requires of a comparison.
  EXPECT_FALSE(qv::format::compare_module_order("subsdk0", "subsdk0"));
  EXPECT_TRUE(qv::format::compare_module_order("a\x7f", "a\x80"));       // bytes compare unsigned
}

}  // namespace
