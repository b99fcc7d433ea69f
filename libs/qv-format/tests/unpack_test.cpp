/*
 * Unpacks packages built in a temporary folder and compares what lands on disk with what went in.
 * The tests write an NSP or XCI from made-up NCAs, open it, unpack it whole or one NCA at a time,
 * and then check the summary, the files read back by tree() and the progress recorded by Hooks.
 * The refusals are checked by their exact text and by what is left at the destination. Some tests
 * keep an open package or its parsed NCA info and reuse it for later unpacks.
 */
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "qv-format/nsp.h"
#include "qv-format/xci.h"
#include "tests/support/error_text.h"
#include "tests/support/package_writer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::Bytes;
using qv::test::NamedBytes;
using Reports = std::vector<std::pair<uint64_t, uint64_t>>;

// Every regular file below `root` with its bytes, by relative path.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Folders are left out, so an empty folder needs a check of its own. generic_string gives
  // forward slashes on Windows too, which lets the tests use keys such as "exefs/main".
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = qv::test::read_file_text(e.path());
  return out;
}

// Copies by length, so zero bytes in the noise survive and the result compares equal to a file's
// whole contents.
std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

// Records what an unpack reports and can cancel it at a chosen poll. The callbacks from get() hold
// a pointer to this object, so it must stay in place until the unpack returns.
struct Hooks {
  Reports reports;
  int polls = 0;
  // The default of -1 never matches, because the poll count starts at 0.
  int cancel_at = -1;  // the poll that answers true
  qv::format::UnpackHooks get() {
    // The second callback compares the old count and then raises it, so once it has cancelled it
    // keeps answering true. With cancel_at = 3, polls 0 to 2 answer false, poll 3 matches, and
    // poll 4 sees a count of 5, which is above 3.
    return {[this](uint64_t d, uint64_t t) { reports.emplace_back(d, t); },
            [this] { return polls++ == cancel_at || (cancel_at >= 0 && polls > cancel_at); }};
  }
};

TEST(Unpack, NspAndXciHoldingTheSameNcasGiveTheSameTree) {
  qv::test::TempDir dir;
  auto ncas = qv::test::sample_game_ncas();
  auto nsp_files = ncas;
  // Only the NSP carries this extra file. The equal trees and reports below show that it is
  // neither written nor counted.
  nsp_files.push_back({"0123456789abcdef0123456789abcdef.tik", qv::test::byte_noise(0x2C0, 8)});
  qv::test::write_file(dir / "game.nsp", qv::test::build_nsp(nsp_files));
  qv::test::write_file(dir / "game.xci", qv::test::build_xci(ncas, 0));
  qv::test::write_file(dir / "offset.xci", qv::test::build_xci(ncas, 0x1000));

  auto nsp = qv::format::NspPackage::open(dir / "game.nsp");
  ASSERT_TRUE(nsp) << nsp.error().text();
  Hooks nsp_hooks;
  auto nsp_sum = nsp->unpack(dir / "from-nsp", nsp_hooks.get());
  ASSERT_TRUE(nsp_sum) << nsp_sum.error().text();

  std::map<std::string, std::string> nsp_tree = tree(dir / "from-nsp");
  for (const char* name : {"game.xci", "offset.xci"}) {
    auto xci = qv::format::XciImage::open(dir / name);
    ASSERT_TRUE(xci) << xci.error().text();
    Hooks h;
    auto sum = xci->unpack(dir / (std::string("from-") + name), h.get());
    ASSERT_TRUE(sum) << sum.error().text();
    EXPECT_EQ(tree(dir / (std::string("from-") + name)), nsp_tree) << name;
    // Equal reports mean that the totals come from the files to be written and not from the size
    // or layout of the container.
    EXPECT_EQ(h.reports, nsp_hooks.reports) << name;
  }

  const fs::path out = dir / "from-nsp";
  EXPECT_EQ(nsp_sum->exefs_dir, out / "exefs");
  EXPECT_EQ(nsp_sum->romfs_dir, out / "romfs");
  EXPECT_EQ(nsp_sum->control_nacp, out / "data" / "control" / "control.nacp");
  EXPECT_EQ(nsp_sum->exefs_files, 3u);
  EXPECT_EQ(nsp_sum->romfs_files, 4u);
  // The fourth file, empty.bin, counts as a file but adds no bytes.
  EXPECT_EQ(nsp_sum->romfs_bytes, 777u + 20000u + 5u);
  EXPECT_EQ(nsp_tree.size(), 3u + 4u + 1u);
  EXPECT_EQ(nsp_tree["exefs/main"], text(qv::test::byte_noise(5000, 1)));
  EXPECT_EQ(nsp_tree["romfs/Data/Sound/x.bin"], text(qv::test::byte_noise(20000, 5)));
  EXPECT_EQ(nsp_tree["romfs/Data/a.txt"], "hello");
  EXPECT_EQ(nsp_tree["romfs/Data/empty.bin"], "");
  EXPECT_EQ(nsp_tree["data/control/control.nacp"], text(qv::test::byte_noise(0x4000, 6)));

  // The sum is 46,562 bytes: three ExeFS files, the RomFS files and control.nacp. That is far
  // below the 16 MiB between reports, so only the first and the last report come.
  const uint64_t total = 5000 + 300 + 0x1000 + 777 + 20000 + 5 + 0x4000;
  EXPECT_EQ(nsp_sum->bytes_written, total);
  EXPECT_EQ(nsp_hooks.reports, (Reports{{0, total}, {total, total}}));
}

TEST(Unpack, ProgressComesEvery16MiBAndAtTheEnd) {
  qv::test::TempDir dir;
  // After main and a.bin about 9 MiB are written, too little for a report. b.bin brings it to 10
  // bytes over 18 MiB, and the report gives that figure and not 16 MiB, so it comes once the file
  // is done. The one byte of c.bin keeps the last report apart from that one.
  const uint64_t nine = 9 << 20;
  auto nca = qv::test::program_nca({{"main", qv::test::byte_noise(10, 1)}},
                                   {{"a.bin", qv::test::byte_noise(nine, 2)},
                                    {"b.bin", qv::test::byte_noise(nine, 3)},
                                    {"c.bin", qv::test::bytes_of("c")}});
  qv::test::write_file(dir / "big.nsp", qv::test::build_nsp({{"p.nca", nca}}));
  auto nsp = qv::format::NspPackage::open(dir / "big.nsp");
  ASSERT_TRUE(nsp);
  Hooks h;
  ASSERT_TRUE(nsp->unpack(dir / "out", h.get()));
  const uint64_t total = 10 + 2 * nine + 1;
  EXPECT_EQ(h.reports, (Reports{{0, total}, {10 + 2 * nine, total}, {total, total}}));
  EXPECT_EQ(fs::file_size(dir / "out" / "romfs" / "b.bin"), nine);
}

TEST(Unpack, CancelStopsBeforeTheNextFileAndLeavesNoPartialFile) {
  qv::test::TempDir dir;
  auto ncas = qv::test::sample_game_ncas();
  qv::test::write_file(dir / "game.nsp", qv::test::build_nsp(ncas));
  auto nsp = qv::format::NspPackage::open(dir / "game.nsp");
  ASSERT_TRUE(nsp);
  Hooks whole;
  // An unpack that runs to the end supplies the contents against which the files left by a
  // cancelled one are compared.
  ASSERT_TRUE(nsp->unpack(dir / "whole", whole.get()));
  auto complete = tree(dir / "whole");

  // The package yields 3 + 4 + 1 = 8 files with a poll before each, so 0 cancels before the first
  // file and 7 before the last.
  for (int cancel_at : {0, 3, 5, 7}) {
    fs::path out = dir / ("cut" + std::to_string(cancel_at));
    Hooks h;
    h.cancel_at = cancel_at;
    auto r = nsp->unpack(out, h.get());
    ASSERT_FALSE(r);
    EXPECT_TRUE(qv::format::UnpackCancelled::is(r.error()));
    EXPECT_EQ(r.error().kind(), qv::ErrorKind::Cancelled);
    EXPECT_EQ(r.error().text(), "the unpack was cancelled");
#if defined(_WIN32)
    // Windows commits each file as it comes: those before the cancel stand, whole.
    auto partial = tree(out);
    // Polls 0 to cancel_at - 1 each let one file through, so the number of files equals cancel_at.
    EXPECT_EQ(partial.size(), static_cast<size_t>(cancel_at)) << cancel_at;
    for (const auto& [path, bytes] : partial) EXPECT_EQ(bytes, complete[path]) << path;
#else
    // The files are published together at the end: a cancel leaves none, nor a temporary.
    EXPECT_EQ(tree(out), decltype(complete){}) << cancel_at;
#endif
  }
}

TEST(Unpack, EncryptedProgramNcaIsRefused) {
  qv::test::TempDir dir;
  auto program = qv::test::program_nca({{"main", qv::test::bytes_of("m")}}, {});
  Bytes scrambled = program;
  for (size_t i = 0x200; i < 0x204; ++i) scrambled[i] ^= 0xA5;  // an encrypted header shows no magic
  Bytes keyed = program;
  // The magic stays intact here, so this copy passes the first check and is refused for its crypto
  // type, the 1 that the message shows.
  keyed[0x206] = 1;

  struct Case {
    Bytes nca;
    std::string text;
  };
  const std::vector<Case> cases = {
      {scrambled, "p.nca is not a plaintext NCA: an encrypted retail package cannot be unpacked"},
      {keyed, "p.nca is encrypted (NCA crypto type 1): decrypt the dump first; this launcher never asks for keys"},
  };
  for (const auto& c : cases) {
    qv::test::write_file(dir / "enc.nsp", qv::test::build_nsp({{"p.nca", c.nca}}));
    qv::test::write_file(dir / "enc.xci", qv::test::build_xci({{"p.nca", c.nca}}));
    auto nsp = qv::format::NspPackage::open(dir / "enc.nsp");
    auto xci = qv::format::XciImage::open(dir / "enc.xci");
    // Both containers open normally; the refusal comes from unpack, when the NCA inside is looked
    // at.
    ASSERT_TRUE(nsp && xci);
    EXPECT_EQ(qv::test::error_text(nsp->unpack(dir / "out", {})), c.text);
    EXPECT_EQ(qv::test::error_text(xci->unpack(dir / "out", {})), c.text);
    // The refusal comes before the destination folder is made. Both containers and both cases
    // share this path, so a folder left by one of them would show here.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

// A RomFS whose second file gets `name` written over its placeholder name.
Bytes romfs_naming(std::string_view name) {
  // The placeholder has the same length as the name, so the tables stay valid and only the text
  // changes. Its letters sort after "a.bin", which makes it entry 1, and the name starts 32 bytes
  // into a file entry. The builder itself never sees the unsafe name.
  qv::test::RomfsLayout layout;
  std::vector<NamedBytes> files = {{"a.bin", qv::test::bytes_of("first")},
                                   {std::string(name.size(), 'z'), qv::test::bytes_of("evil")}};
  Bytes image = qv::test::build_romfs(files, &layout);
  std::memcpy(image.data() + layout.file_table + layout.file_offsets[1] + 32, name.data(), name.size());
  return image;
}

TEST(Unpack, UnsafeRomfsNamesAreRefusedAndNothingLandsOutside) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // The message shows backslashes as slashes, so the name is normalised before it is reported. The
  // name with a zero byte needs its length of 3, or the string would end after "x". Drive and
  // device names are Windows matters, yet they are expected to be refused on every platform.
  const std::vector<Case> cases = {
      {"../x", "../x"},
      {"..\\x", "../x"},
      {"/x", "/x"},
      {"\\x", "/x"},
      {"C:x", "C:x"},
      {"b:ads", "b:ads"},
      {std::string("x\0y", 3), std::string("x\0y", 3)},
      {"CON", "CON"},
      {"nul.txt", "nul.txt"},
  };
  for (const auto& c : cases) {
    qv::test::TempDir dir;
    qv::test::NcaLayout contents;
    contents.content_type = 4;
    contents.sections.push_back(qv::test::romfs_section(romfs_naming(c.name)));
    Bytes nca = qv::test::build_nca(contents);
    qv::test::write_file(dir / "dlc.nsp", qv::test::build_nsp({{"d.nca", nca}}));
    auto nsp = qv::format::NspPackage::open(dir / "dlc.nsp");
    ASSERT_TRUE(nsp);
    auto data = nsp->data_ncas();
    ASSERT_TRUE(data && data->size() == 1);
    auto r = qv::format::unpack_nca_romfs(dir / "dlc.nsp", data->front(), dir / "out" / "dlc", {});
    EXPECT_EQ(qv::test::error_text(r), c.shown + " names an unsafe path");
    // Only the package and the destination exist; nothing escaped.
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir.path())) top.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"dlc.nsp", "out"})) << c.shown;
    // From out/dlc the name "../x" would lead to out/x, which the listing above cannot show
    // because it sees only "out". Searching everything below out for the second file's contents
    // covers that case.
    auto inside = tree(dir / "out");
    for (const auto& [path, bytes] : inside) EXPECT_NE(bytes, "evil") << path;
  }
}

TEST(Unpack, ControlAndRomfsVariants) {
  qv::test::TempDir dir;
  std::vector<NamedBytes> exefs = {{"main", qv::test::bytes_of("code")}};
  auto program_no_romfs = qv::test::program_nca(exefs, {});
  auto nacp = qv::test::byte_noise(0x4000, 6);

  // Builds a control NCA (content type 2) whose RomFS holds just the given files.
  auto control_with = [&](std::vector<NamedBytes> files) {
    qv::test::NcaLayout contents;
    contents.content_type = 2;
    contents.sections.push_back(qv::test::romfs_section(qv::test::build_romfs(files)));
    return qv::test::build_nca(contents);
  };

  // No RomFS in the program NCA: empty romfs folder; control.nacp only in a subfolder: none.
  qv::test::write_file(dir / "a.nsp", qv::test::build_nsp({{"p.nca", program_no_romfs},
                                                           {"c.nca", control_with({{"sub/control.nacp", nacp}})}}));
  auto a = qv::format::NspPackage::open(dir / "a.nsp");
  ASSERT_TRUE(a);
  auto sum = a->unpack(dir / "a", {});
  ASSERT_TRUE(sum) << sum.error().text();
  EXPECT_EQ(sum->romfs_files, 0u);
  // Only a control.nacp at the top of the control RomFS counts. Without one the summary has no
  // path, and the data folder is not made either.
  EXPECT_FALSE(sum->control_nacp);
  EXPECT_TRUE(fs::is_directory(dir / "a" / "romfs"));
  EXPECT_TRUE(fs::is_empty(dir / "a" / "romfs"));
  EXPECT_FALSE(fs::exists(dir / "a" / "data"));

  // CONTROL.NACP in upper case is found and written under its lower-case name.
  qv::test::write_file(dir / "b.nsp", qv::test::build_nsp({{"p.nca", program_no_romfs},
                                                           {"c.nca", control_with({{"CONTROL.NACP", nacp}})}}));
  auto b = qv::format::NspPackage::open(dir / "b.nsp");
  ASSERT_TRUE(b);
  auto bsum = b->unpack(dir / "b", {});
  ASSERT_TRUE(bsum);
  EXPECT_EQ(qv::test::read_file_text(dir / "b" / "data" / "control" / "control.nacp"), text(nacp));

  // A broken control RomFS fails the whole unpack before anything is written.
  qv::test::RomfsLayout layout;
  Bytes broken = qv::test::build_romfs({{"control.nacp", nacp}}, &layout);
  qv::store_le<uint32_t>(broken.data() + layout.dir_table + 8, 0);  // root is its own child
  qv::test::NcaLayout contents;
  contents.content_type = 2;
  contents.sections.push_back(qv::test::romfs_section(broken));
  qv::test::write_file(dir / "c.nsp", qv::test::build_nsp({{"p.nca", program_no_romfs}, {"c.nca", qv::test::build_nca(contents)}}));
  auto c = qv::format::NspPackage::open(dir / "c.nsp");
  ASSERT_TRUE(c);
  // The program NCA is sound and comes first in the package, yet nothing of it is written: the
  // control RomFS is read before the destination is made.
  EXPECT_EQ(qv::test::error_text(c->unpack(dir / "c", {})), "the RomFS in c.nca has a directory loop");
  EXPECT_FALSE(fs::exists(dir / "c"));

  // A RomFS-only unpack of an NCA without RomFS: the folder, one (0, 0) report, nothing else.
  auto nca = a->program_nca();
  ASSERT_TRUE(nca);
  Hooks h;
  auto only = qv::format::unpack_nca_romfs(dir / "a.nsp", *nca, dir / "dlc" / "x", h.get());
  ASSERT_TRUE(only);
  EXPECT_EQ(only->files, 0u);
  EXPECT_EQ(only->bytes, 0u);
  EXPECT_TRUE(fs::is_directory(dir / "dlc" / "x"));
  // With nothing to write, the opening report (0, total) is also the closing one, so it comes
  // once.
  EXPECT_EQ(h.reports, (Reports{{0, 0}}));

  // An add-on RomFS unpacks on its own.
  qv::test::write_file(dir / "d.nsp", qv::test::build_nsp({{"d.nca", qv::test::data_nca({{"pack/x.bin", nacp}})}}));
  auto d = qv::format::NspPackage::open(dir / "d.nsp");
  ASSERT_TRUE(d);
  auto dlc = d->data_ncas();
  ASSERT_TRUE(dlc && dlc->size() == 1);
  auto dsum = qv::format::unpack_nca_romfs(dir / "d.nsp", dlc->front(), dir / "dlc" / "d", {});
  ASSERT_TRUE(dsum);
  EXPECT_EQ(dsum->files, 1u);
  EXPECT_EQ(dsum->bytes, nacp.size());
  EXPECT_EQ(qv::test::read_file_text(dir / "dlc" / "d" / "pack" / "x.bin"), text(nacp));
}

TEST(Unpack, ExefsProblems) {
  qv::test::TempDir dir;
  // An ExeFS PFS0 with no entries, and an NCA with no ExeFS section at all.
  qv::test::NcaLayout empty_exefs;
  // A PFS0 without entries gives the same text as a missing section: both count as no ExeFS.
  empty_exefs.sections.push_back(qv::test::exefs_section(qv::test::build_pfs0({})));
  qv::test::NcaLayout romfs_only;
  romfs_only.sections.push_back(qv::test::romfs_section(qv::test::build_romfs({{"a", qv::test::bytes_of("a")}})));
  // A PFS0 size that runs past its section.
  qv::test::NcaLayout past;
  past.sections.push_back(qv::test::exefs_section(qv::test::build_pfs0({{"main", qv::test::bytes_of("m")}})));
  qv::store_le<uint64_t>(past.sections[0].fs_header.data() + 0x48, 0x100000);
  qv::test::NcaLayout wraps = past;
  // The copy keeps the size of 0x100000 set just above, so the copying has to come after that
  // line. The offset is 2^64 - 5, and offset plus size wraps to 0xFFFFB.
  qv::store_le<uint64_t>(wraps.sections[0].fs_header.data() + 0x40, ~0ull - 4);

  struct Case {
    qv::test::NcaLayout contents;
    std::string text;
  };
  // The path is fixed before the cases because two of the expected texts contain it; each case
  // then overwrites the same package.
  const fs::path pkg = dir / "x.nsp";
  const std::vector<Case> cases = {
      {empty_exefs, pkg.string() + " holds no ExeFS"},
      {romfs_only, pkg.string() + " holds no ExeFS"},
      {past, "the ExeFS PFS0 is outside its section in p.nca"},
      {wraps, "the ExeFS PFS0 is outside its section in p.nca"},
  };
  for (const auto& c : cases) {
    qv::test::write_file(pkg, qv::test::build_nsp({{"p.nca", qv::test::build_nca(c.contents)}}));
    auto nsp = qv::format::NspPackage::open(pkg);
    ASSERT_TRUE(nsp);
    EXPECT_EQ(qv::test::error_text(nsp->unpack(dir / "out", {})), c.text);
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

TEST(Unpack, TruncatedPackageReportsTheShortFile) {
  qv::test::TempDir dir;
  const Bytes main = qv::test::byte_noise(4000, 1);
  auto nca = qv::test::program_nca({{"main", main}}, {});
  Bytes nsp_bytes = qv::test::build_nsp({{"p.nca", nca}});
  qv::test::write_file(dir / "x.nsp", nsp_bytes);
  auto nsp = qv::format::NspPackage::open(dir / "x.nsp");
  ASSERT_TRUE(nsp);
  // Reading the NCA's tables while the package is whole lets the unpack start normally and meet
  // the missing bytes only when it copies main.
  auto program = nsp->program_nca();
  ASSERT_TRUE(program);
  // Cut the file inside main's data, after the tables were read.
  auto at = std::search(nsp_bytes.begin(), nsp_bytes.end(), main.begin(), main.end()) - nsp_bytes.begin();
  // Searching for main's bytes gives the position of its data in the package. Keeping 3,400 bytes
  // from there leaves main 600 short, which gives the "3400 of 4000" in the text.
  fs::resize_file(dir / "x.nsp", static_cast<uint64_t>(at) + 3400);
  auto r = qv::format::unpack_nca(dir / "x.nsp", *program, std::nullopt, dir / "out", {});
  // The text names the file, and nothing stands under its name.
  EXPECT_EQ(qv::test::error_text(r),
            "writing " + (dir / "out" / "exefs" / "main").string() + ": the package ended after 3400 of 4000 bytes");
  // The folder was made but must hold nothing at all, so a leftover temporary would fail this
  // check as well.
  EXPECT_TRUE(fs::is_empty(dir / "out" / "exefs"));
}

}  // namespace
