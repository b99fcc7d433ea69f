// The files the mods code writes, against python3's json.dumps(indent=2,
// ensure_ascii=False); the fingerprint against hashlib; the store's order
// against str.lower; the patch file walk over a cycle of folder links.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qv-core/bytes.h"
#include "tarnwick/mods/mods.h"
#include "tarnwick/mods/patch_state.h"
#include "tarnwick/mods/patches.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::command_output;
using qv::test::write_file;

// python3's pretty form of the JSON in `path`, key order kept, no line feed after it.
std::string python_pretty(const fs::path& path) {
  return command_output(fmt::format(
      "python3 -c \"import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1],encoding='utf-8')),"
      " indent=2, ensure_ascii=False))\" '{}'",
      path.string()));
}

std::string python_script(std::string_view name) {
  return std::string(QV_SOURCE_DIR) + "/apps/tarnwick/mods/tests/posix/" + std::string(name);
}

TEST(JsonForms, FilesEqualPythonsPrettyForm) {
  test::LauncherEnv env;
  const fs::path play = env.per_user() / "play";
  fs::create_directories(play);

  const Info info{"Tïtle \"q\" \\ \t\x01 ✓", "", "a\nb", "1.0", 18446744073709551615u};
  write_file(play / "tarnwick.json", write_info(info));
  EXPECT_EQ(qv::test::read_file_text(play / "tarnwick.json"), python_pretty(play / "tarnwick.json"));
  write_file(play / "null.json", write_info(Info{"x", "", "", "", std::nullopt}));
  EXPECT_EQ(qv::test::read_file_text(play / "null.json"), python_pretty(play / "null.json"));

  PatchSet set;
  set.main_build_id = "0123456789ABCDEF0123456789ABCDEF01234567";
  PatchRecord a;
  a.name = "Mød \"one\"";
  a.file = "sub/x\x7f.ips";
  a.build_id = set.main_build_id;
  a.sha256 = std::string(64, 'c');
  a.writes = {{{1, 2, 3, 4}, 0x1a0}, {{5}, 0x200}};
  PatchRecord b = a;
  b.name = "two";
  b.build_id.reset();
  b.format = PatchFormat::Pchtxt;
  b.writes = {{{3, 4}, 0x1a2}};
  PatchRecord off = a;
  off.name = "off";
  off.writes.clear();
  set.records = {a, off, b};
  set.overlaps = find_patch_overlaps(set.records);
  const fs::path main = env.root() / "main";
  write_file(main, qv::Bytes(0x400, 0));
  ASSERT_TRUE(apply_code_patches(set, main));
  const fs::path audit = play / "patch-audit.json";
  EXPECT_EQ(qv::test::read_file_text(audit), python_pretty(audit));
  EXPECT_NE(qv::test::read_file_text(audit).find("\"ranges\": []"), std::string::npos);

  PatchApplication none;
  PatchSet empty;
  ASSERT_TRUE(record_patch_state(empty, none));
  const fs::path state = play / "patch-state.json";
  const std::string empty_state = qv::test::read_file_text(state);
  EXPECT_EQ(empty_state, python_pretty(state));
  EXPECT_NE(empty_state.find("\"patches\": [],\n  \"conflicts\": [],"), std::string::npos) << empty_state;
  ASSERT_TRUE(record_patch_state(set, none));
  EXPECT_EQ(qv::test::read_file_text(state), python_pretty(state));
}

TEST(JsonForms, FingerprintEqualsHashlibInEveryOrder) {
  std::string seen;
  for (const char* order : {"forward", "backward"}) {
    qv::test::TempDir dir;
    const std::string expected =
        command_output(fmt::format("python3 '{}' '{}' {}", python_script("fingerprint_cases.py"), dir.path().string(), order));
    ASSERT_EQ(expected.size(), 65u) << expected;
    const PatchSet set = load_exefs_patches(dir.path(), "0123456789ABCDEF0123456789ABCDEF01234567", 0x1000);
    EXPECT_EQ(patches_fingerprint(set) + "\n", expected) << order;
    EXPECT_EQ(set.records.size(), 6u);
    if (!seen.empty()) {
      EXPECT_EQ(seen, patches_fingerprint(set));
    }
    seen = patches_fingerprint(set);
  }
}

TEST(JsonForms, StoreOrderIsPythonsLowerCaseOrder) {
  qv::test::TempDir dir;
  const std::vector<std::string> names = {"İstanbul", "ß", "SS", "Σίσυφος", "ǅemal", "ﬃ", "Ω ohm", "K kelvin",
                                          "k", "Zebra", "émile", "Émilf", "ÀB", "a", "ᾼ", "ΐ"};
  std::string args;
  for (const std::string& n : names) {
    fs::create_directories(dir / n);
    args += " '" + n + "'";
  }
  const std::string want = command_output(
      "python3 -c \"import sys; print('\\n'.join(sorted(sys.argv[1:], key=lambda s: s.lower().encode())))\"" + args);
  std::string got;
  for (const InstalledMod& m : list_installed_mods(dir.path())) got += m.name + "\n";
  EXPECT_EQ(got, want);
}

// Links are followed while they lead somewhere inside the walked folder: a
// cycle ends, a folder met twice is walked once; a link out of it (to a
// neighbour, to a file elsewhere, to the disk's root) is named, never walked
// nor taken as a patch file.
TEST(PatchWalk, FollowsFolderLinksOnlyInsideTheFolder) {
  qv::test::TempDir dir;
  const fs::path exefs = dir / "mods" / "M" / "exefs";
  write_file(exefs / "sub" / "a.ips", "x");
  write_file(dir / "outside" / "b.ips", "x");
  fs::create_directory_symlink(exefs, exefs / "sub" / "loop");
  fs::create_directory_symlink(exefs / "sub", exefs / "alias");
  fs::create_directory_symlink(dir / "outside", exefs / "ext");
  fs::create_symlink(dir / "outside" / "b.ips", exefs / "c.ips");
  fs::create_directory_symlink("/", exefs / "root");
  fs::create_directory_symlink(fs::path("..") / ".." / "..", exefs / "up");
  std::vector<std::pair<std::string, fs::path>> files;
  ASSERT_TRUE(collect_files(exefs, exefs, files));
  std::vector<std::string> relative;
  for (const auto& f : files) relative.push_back(f.first);
  std::ranges::sort(relative);
  // The sub folder is met twice and walked once, by whichever way came first.
  ASSERT_EQ(relative.size(), 1u) << fmt::format("{}", fmt::join(relative, ", "));
  EXPECT_TRUE(relative[0] == "alias/a.ips" || relative[0] == "sub/a.ips") << relative[0];

  std::vector<fs::path> outside;
  ASSERT_TRUE(walk_mod_tree(exefs, [](const qv::WalkEntry&) { return qv::WalkStep::Continue; }, &outside));
  std::vector<std::string> named;
  for (const fs::path& p : outside) named.push_back(p.lexically_relative(exefs).generic_string());
  std::ranges::sort(named);
  EXPECT_EQ(named, (std::vector<std::string>{"c.ips", "ext", "root", "up"}));

  // The mod's listing names them; its file count holds only what is inside.
  const std::vector<InstalledMod> mods = list_installed_mods(dir / "mods");
  ASSERT_EQ(mods.size(), 1u);
  std::vector<std::string> links_out = mods[0].links_out;
  std::ranges::sort(links_out);
  EXPECT_EQ(links_out, (std::vector<std::string>{"exefs/c.ips", "exefs/ext", "exefs/root", "exefs/up"}));
}

}  // namespace
}  // namespace tarnwick
