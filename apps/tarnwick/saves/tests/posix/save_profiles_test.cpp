// The profile store and the install on trees of real slot files: layouts of
// other emulators, names, overlaps, rollbacks and the files left behind.

#include "tarnwick/saves/save_profiles.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>

#include <fmt/format.h>

#include "qv-core/digest.h"
#include "tarnwick/saves/tests/slot_fixture.h"
#include "tarnwick/saves/save_import.h"
#include "tarnwick/data/file_tree.h"
#include "tests/support/child_process.h"
#include "tests/support/command_output.h"
#include "tests/support/env_vars.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::command_output;
using qv::test::TempDir;
using qv::test::write_file;

constexpr uint64_t kProfilesOwner = 0x0100ABCD12340000;
const std::string kTitle = "0100ABCD12340000";

void profile_slot_at(const fs::path& p, uint8_t fill = 1) { write_file(p, test::slot_bytes(qv::Bytes(400, fill))); }

void set_time(const fs::path& p, int64_t seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

// sha256 of every file below `root`, with its relative path, in path order.
std::string tree_digest(const fs::path& root) {
  std::string out;
  for (const auto& f : list_tree_files(root))
    out += fmt::format("{} {}\n", f.lexically_relative(root).string(), *qv::file_sha256_hex(f));
  return out;
}

TEST(SaveProfiles, StampedNamesReadAsDates) {
  struct Case {
    const char* name;
    const char* when;  // empty: no stamp
    const char* rest;
  };
  const Case cases[] = {
      {"1765900000-profile-Old", "2025-12-16 15:46 UTC", "profile-Old"},
      {"1765900000", "2025-12-16 15:46 UTC", ""},
      {"1765900000 (2)", "2025-12-16 15:46 UTC", "(2)"},
      {"crash-1765900000", "2025-12-16 15:46 UTC", "crash"},
      {"crash-951782400 (3)", "2000-02-29 00:00 UTC", "crash (3)"},
      {"save01", "", ""},
      {"12345678-short", "", ""},
      {"v1765900000x", "", ""},
  };
  for (const Case& c : cases) {
    const auto got = stamped_name(c.name);
    if (!*c.when) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->when, c.when) << c.name;
    EXPECT_EQ(got->rest, c.rest) << c.name;
  }
}

TEST(SaveProfiles, ListingOrderAndNames) {
  TempDir dir;
  EXPECT_TRUE(list_profiles(dir.path()).empty());
  for (const char* n : {"beta", "Alpha", "alpha2", "Émile", "ébène"}) fs::create_directories(dir / "profiles" / n);
  write_file(dir / "profiles" / "not-a-folder", "x");
  write_file(dir / "profiles" / "beta" / "000" / "s", "y");
  std::vector<std::string> names;
  for (const auto& p : list_profiles(dir.path())) names.push_back(p.name);
  // Full lower-casing: É and é sort together, after the ASCII letters.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta", "ébène", "Émile"}));
  EXPECT_EQ(list_profiles(dir.path())[2].files, 1u);

  struct Case {
    std::string typed;
    std::string result;
  };
  const std::string bad = "use a name without path separators, control characters or a trailing dot";
  const Case cases[] = {
      {"  Run 2  ", "Run 2"}, {"   ", "a profile needs a name"}, {"a/b", bad},   {".hidden", bad},
      {"trail.", bad},        {"-dash", bad},                    {"_x", bad},    {std::string(81, 'n'), bad},
      {std::string(80, 'n'), std::string(80, 'n')},              {"tab\tin", bad},
  };
  for (const auto& c : cases) {
    auto r = validate_profile_name(c.typed);
    EXPECT_EQ(r ? *r : r.error().text(), c.result) << c.typed;
  }
}

TEST(SaveProfiles, FindingASaveInTheLayoutsUsersPick) {
  TempDir dir;
  const fs::path emu = dir / "emu";
  profile_slot_at(emu / "nand" / "user" / "save" / "0000000000000000" / "ABCDEF" / kTitle / "000" / "save01");
  auto found = find_save_source(emu, kProfilesOwner);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, SaveSource::Kind::UserFolder);
  EXPECT_EQ(found->folder, emu / "nand" / "user" / "save" / "0000000000000000" / "ABCDEF" / kTitle);

  const fs::path flat = dir / "flat" / kTitle;
  profile_slot_at(flat / "save01");
  found = find_save_source(dir / "flat", kProfilesOwner);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, SaveSource::Kind::SlotFolder);
  EXPECT_EQ(found->folder, flat);

  // Slot files beside a folder: nothing.
  profile_slot_at(dir / "mixed" / "save01");
  fs::create_directories(dir / "mixed" / "sub");
  EXPECT_FALSE(find_save_source(dir / "mixed", kProfilesOwner));
  // Only the marker and a meta file: nothing; a global file: a slot folder.
  write_file(dir / "markers" / ".tarnwick-empty", "Tarnwick empty profile\n");
  write_file(dir / "markers" / "x.meta", "m");
  EXPECT_FALSE(find_save_source(dir / "markers", kProfilesOwner));
  write_file(dir / "markers" / "GLOBAL", "g");
  EXPECT_EQ(find_save_source(dir / "markers", kProfilesOwner)->kind, SaveSource::Kind::SlotFolder);

  // An account folder with two users: the newer 000 wins, equal times by name.
  const fs::path account = dir / "old" / "account";
  profile_slot_at(account / "B" / "000" / "save01");
  profile_slot_at(account / "A" / "000" / "save01");
  set_time(account / "B" / "000" / "save01", -10);
  set_time(account / "A" / "000" / "save01", -100);
  EXPECT_EQ(find_save_source(account, kProfilesOwner)->folder, account / "B");
  fs::last_write_time(account / "A" / "000" / "save01", fs::last_write_time(account / "B" / "000" / "save01"));
  EXPECT_EQ(find_save_user_dir(account), account / "A");
  EXPECT_EQ(find_save_source(dir / "old", kProfilesOwner)->folder, account / "A");
  // Two children that both hold a 000: no account folder.
  EXPECT_FALSE(find_account_dir(account));
}

// A save file far larger than memory should hold: the comparison reads both
// copies in pieces (sparse files here, so the disk holds nothing of them),
// and a difference in the very last byte still tells them apart.
TEST(SaveProfiles, MatchingAHugeFileReadsItInPieces) {
  TempDir dir;
  const fs::path p = dir / "profiles" / "big";
  const fs::path current = save_user_dir(dir.path());
  constexpr uint64_t kSize = uint64_t{512} << 20;
  for (const fs::path& f : {p / "000" / "huge.bin", current / "000" / "huge.bin"}) {
    write_file(f, "");
    fs::resize_file(f, kSize);
  }
  const auto peak_kib = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return uint64_t(u.ru_maxrss);
  };
  const uint64_t before = peak_kib();
  EXPECT_TRUE(save_matches_profile(p, dir.path()));
  EXPECT_LT(peak_kib() - before, uint64_t{64} << 10) << "KiB more at the peak";
  std::fstream last(current / "000" / "huge.bin", std::ios::binary | std::ios::in | std::ios::out);
  last.seekp(std::streamoff(kSize - 1)).put('x');
  last.close();
  EXPECT_FALSE(save_matches_profile(p, dir.path()));
}

TEST(SaveProfiles, EmptyProfilesMatchingAndBackupsBesideASlot) {
  TempDir dir;
  const fs::path p = dir / "profiles" / "one";
  write_file(p / ".tarnwick-empty", "Tarnwick empty profile\n");
  EXPECT_TRUE(is_empty_profile(p));
  EXPECT_FALSE(save_matches_profile(p, dir.path()));
  write_file(p / "000" / "deep" / "f", "x");
  EXPECT_FALSE(is_empty_profile(p));
  fs::create_directories(dir / "bare");
  EXPECT_FALSE(is_empty_profile(dir / "bare"));

  // Matching: every profile file equals the current save's; extra files there do not matter.
  const fs::path current = save_user_dir(dir.path());
  write_file(current / "000" / "deep" / "f", "x");
  write_file(current / "000" / "extra", "e");
  EXPECT_TRUE(save_matches_profile(p, dir.path()));
  write_file(current / "000" / "deep" / "f", "y");
  EXPECT_FALSE(save_matches_profile(p, dir.path()));

  // Backups beside slot 0.
  const fs::path f = dir / "slots";
  for (const char* n : {"0.bak3", "0.bak", "0.bak10", "0.orig", "0.bakx", "0.bak+7"}) write_file(f / n, "b");
  fs::create_directories(f / "0.bak2");  // a folder is no backup
  EXPECT_EQ(list_slot_backups(f / "0"), (std::vector<fs::path>{f / "0.bak", f / "0.bak3", f / "0.bak+7", f / "0.bak10"}));
  fs::remove(f / "0.bak");
  EXPECT_EQ(list_slot_backups(f / "0"), (std::vector<fs::path>{f / "0.orig", f / "0.bak3", f / "0.bak+7", f / "0.bak10"}));

  // Moving slots aside never replaces an earlier backup.
  write_file(f / "save01", "first");
  auto a = backup_slot_file(dir.path(), f / "save01", "100");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, dir / "backups" / "100-save01");
  write_file(f / "save01", "second");
  auto b = backup_slot_file(dir.path(), f / "save01", "100");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, dir / "backups" / "100-save01 (2)");
  EXPECT_EQ(qv::test::read_file_text(*a), "first");
  EXPECT_EQ(backup_slot_file(dir.path(), f / "save01", "1").error().text(), fmt::format("{} is not there any more", (f / "save01").string()));
}

TEST(SaveProfiles, OwnerIdOfControlNacp) {
  TempDir dir;
  qv::Bytes nacp(0x307F, 0);
  write_file(dir / "short", nacp);
  EXPECT_FALSE(read_save_owner_id(dir / "short"));
  nacp.push_back(0);
  write_file(dir / "zero", nacp);
  EXPECT_FALSE(read_save_owner_id(dir / "zero"));
  qv::store_le<uint64_t>(nacp.data() + 0x3078, kProfilesOwner);
  write_file(dir / "good", nacp);
  EXPECT_EQ(read_save_owner_id(dir / "good"), kProfilesOwner);
  EXPECT_FALSE(read_save_owner_id(dir / "missing"));
}

TEST(SaveProfiles, CreateDuplicateKeepAndExport) {
  TempDir dir;
  const fs::path root = dir / "save";
  profile_slot_at(dir / "import" / "000" / "save01");
  auto made = create_profile(root, " Day one ", dir / "import", kProfilesOwner);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->name, "Day one");
  EXPECT_EQ(made->files, 1u);
  EXPECT_EQ(create_profile(root, "Day one", dir / "import", kProfilesOwner).error().text(), "there is already a profile called Day one");
  EXPECT_EQ(create_profile(root, "Inside", root / "profiles" / "Inside", kProfilesOwner).error().text(),
            fmt::format("{} is not a folder", (root / "profiles" / "Inside").string()));

  // A slot that does not decode: the new profile is removed, the decoder's text named.
  write_file(dir / "broken" / "000" / "save01", std::string(100, 'x'));
  EXPECT_EQ(create_profile(root, "Broken", dir / "broken", kProfilesOwner).error().text(), "save01: not a Harrowmere save slot");
  EXPECT_FALSE(fs::exists(root / "profiles" / "Broken"));

  // A copy that fails half way leaves no half profile.
  profile_slot_at(dir / "two" / "000" / "a");
  write_file(dir / "two" / "000" / "b", std::string(300000, 'b'));
  const int code = qv::test::run_in_child({.file_size = 200000}, [&] {
    auto r = create_profile(root, "Half", dir / "two", kProfilesOwner);
    return !r && r.error().text().starts_with("copying ") ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(root / "profiles" / "Half"));

  auto dup = duplicate_profile(root, made->path, "Day two");
  ASSERT_TRUE(dup);
  EXPECT_EQ(tree_digest(dup->path), tree_digest(made->path));
  EXPECT_EQ(duplicate_profile(root, made->path, "Day two").error().text(), "there is already a profile called Day two");

  // Keeping the current save as a profile moves a taken name aside, twice in one second too.
  EXPECT_EQ(keep_save_as_profile(root, "Kept", "5").error().text(), "there is no save to keep yet");
  profile_slot_at(save_user_dir(root) / "000" / "save01", 7);
  EXPECT_EQ(*keep_save_as_profile(root, "Kept", "5"), 1u);
  EXPECT_EQ(*keep_save_as_profile(root, "Kept", "5"), 1u);
  EXPECT_EQ(*keep_save_as_profile(root, "Kept", "5"), 1u);
  EXPECT_TRUE(fs::is_directory(root / "backups" / "5-profile-Kept"));
  EXPECT_TRUE(fs::is_directory(root / "backups" / "5-profile-Kept (2)"));

  auto exported = export_profile(made->path, dir / "out", kProfilesOwner);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->folder, dir / "out" / kTitle);
  EXPECT_EQ(export_profile(made->path, dir / "out", kProfilesOwner).error().text(),
            fmt::format("{} already exists; choose an empty folder", (dir / "out" / kTitle).string()));

  const ProfileCheck check = check_profile_slots(*made);
  EXPECT_EQ(check.slots, 1u);
  EXPECT_EQ(check.readable, 1u);
  EXPECT_TRUE(check.problems.empty());
}

TEST(SaveImport, InstallMovesTheOldSaveAsideAndPutsItBackOnFailure) {
  QV_NEEDS_POSIX_TOOLS();
  TempDir dir;
  const fs::path root = dir / "data" / "save";
  const fs::path target = save_user_dir(root);

  // Over an empty save: nothing moved aside, the meta file written.
  profile_slot_at(dir / "first" / "000" / "save01", 1);
  auto r = install_save_tree(dir / "first", root, kProfilesOwner, "100");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->previous);
  EXPECT_EQ(import_summary_text(r), std::pair(fmt::format("Imported 1 save files from {}", (dir / "first").string()), true));
  fs::path meta = target;
  meta += ".meta";
  EXPECT_EQ(qv::test::read_file_text(meta), *build_save_meta(kProfilesOwner, std::string(kSaveUserId)));
  EXPECT_TRUE(qv::test::read_file_text(meta).starts_with("size=67108864\njournal=67108864\nowner=100abcd12340000\nattr=0000341"));

  // Over a save: the old one goes to backups\<label>; the meta file stays as it was.
  write_file(meta, "kept");
  profile_slot_at(dir / "second" / "save01", 2);
  r = install_save_tree(dir / "second", root, kProfilesOwner, "200");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->previous, root / "backups" / "200");
  EXPECT_EQ(qv::test::read_file_text(meta), "kept");
  EXPECT_EQ(import_summary_text(r).first, fmt::format("Imported 1 save files from {}; the previous save is in {}",
                                                      (dir / "second").string(), (root / "backups" / "200").string()));
  EXPECT_EQ(tree_digest(root / "backups" / "200"), tree_digest(dir / "first"));

  // Refusals change nothing.
  const std::string before = tree_digest(dir / "data");
  fs::create_directories(dir / "hollow" / "a");
  const std::vector<std::pair<fs::path, std::string>> refusals = {
      {dir / "nothing", fmt::format("{} is not a folder", (dir / "nothing").string())},
      {dir / "hollow", fmt::format("{} holds no save files", (dir / "hollow").string())},
      {root / "account", "the source and the save folder overlap"},
      {target / "000", "the source and the save folder overlap"},
      {dir / "data", "the source and the save folder overlap"},
  };
  for (const auto& [source, text] : refusals) {
    auto refused = install_save_tree(source, root, kProfilesOwner, "300");
    ASSERT_FALSE(refused) << source;
    EXPECT_EQ(refused.error().text(), text) << source;
  }
  // The same label twice in one second: the second cannot move the save aside.
  profile_slot_at(dir / "third" / "save01", 3);
  EXPECT_TRUE(install_save_tree(dir / "third", root, kProfilesOwner, "200").error().text().starts_with(
      fmt::format("moving the current save to {}: ", (root / "backups" / "200").string())));
  EXPECT_EQ(tree_digest(dir / "data"), before);

  // A title folder whose files lie only in subfolders other than 000: rolled back.
  profile_slot_at(dir / "emu" / kTitle / "other" / "save01");
  auto left = install_save_tree(dir / "emu", root, kProfilesOwner, "400");
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().text(), fmt::format("{} did not leave the save in {}; the previous save was put back",
                                             (dir / "emu" / kTitle).string(), (target / "000").string()));
  // A copy cut short by the file-size limit: rolled back too.
  write_file(dir / "huge" / "000" / "save01", std::string(300000, 'h'));
  const int code = qv::test::run_in_child({.file_size = 200000}, [&] {
    auto failed = install_save_tree(dir / "huge", root, kProfilesOwner, "500");
    return !failed && failed.error().text().starts_with("copying ") ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  // Every failure left the data folder as it was.
  EXPECT_EQ(tree_digest(dir / "data"), before);
}

// A source folder swapped for a link to a private folder while the import
// copies: the copy sees the swap where it opens the folder, the import fails,
// and the current save is as it was, with nothing of the private folder in it.
TEST(SaveImport, AFolderSwappedForALinkDuringTheCopyFailsTheImport) {
  TempDir dir;
  const fs::path root = dir / "data" / "save";
  const fs::path source = dir / "source" / "account" / std::string(kSaveUserId);
  slot_at(save_user_dir(root) / "000" / "save01", 1);
  slot_at(source / "000" / "save01", 2);
  slot_at(source / "001" / "save02", 3);
  write_file(dir / "private" / "save02", "the player's private file");
  const std::string before = tree_digest(dir / "data");
  SaveWriteOptions options;
  options.tick = [&](uint64_t copied) {
    if (copied == 1) {
      fs::rename(source / "001", dir / "set-aside");
      fs::create_directory_symlink(dir / "private", source / "001");
    }
    return true;
  };
  auto r = install_save_tree(dir / "source", root, kOwner, "100", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("copying {}: it changed while it was copied", (source / "001").string()));
  EXPECT_EQ(tree_digest(dir / "data"), before);
}

// A name at the file system's 255-byte limit, for a file and for a folder:
// the copy's temporaries are named apart from it, so the save lands whole and
// nothing of the copy is left beside it.
TEST(SaveImport, NamesOf255BytesImportWhole) {
  TempDir dir;
  const fs::path root = dir / "data" / "save";
  const fs::path source = dir / "source" / "account" / std::string(kSaveUserId);
  const std::string longest(255, 'n');
  slot_at(source / "000" / "save01", 1);
  write_file(source / "000" / longest, std::string(70000, 'x'));
  write_file(source / longest / longest, "deep");
  auto r = install_save_tree(dir / "source", root, kOwner, "100");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->files, 3u);
  EXPECT_EQ(tree_digest(save_user_dir(root)), tree_digest(source));
  for (const fs::path& f : list_tree_files(dir / "data"))
    EXPECT_FALSE(f.filename().string().ends_with(".qvtmp")) << f;
}

TEST(SaveImport, MetaTextAndEmulatorSaves) {
  TempDir dir;
  for (std::string_view name : {std::string_view("0100000000000000706d63524b56415"), std::string_view("0100000000000000706d63524b5641520"),
                                std::string_view("0100000000000000706d63524b56415g")})
    EXPECT_FALSE(build_save_meta(1, name)) << name;
  const auto meta = build_save_meta(0xAB, "0100000000000000706D63524B564152");
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, "size=67108864\njournal=67108864\nowner=ab\nattr=ab00000000000000"
                   "0100000000000000706d63524b564152" "0000000000000000" "01" + std::string(62, '0') + "\n");

  qv::test::EnvVars env;
  env.set("APPDATA", std::nullopt);
  env.set("LOCALAPPDATA", std::nullopt);
  EXPECT_TRUE(import_emulator_saves(kProfilesOwner).empty());
  const fs::path a = dir / "roaming", l = dir / "local";
  profile_slot_at(a / "yuzu" / "nand" / "user" / "save" / "0000000000000000" / "U1" / kTitle / "000" / "s");
  profile_slot_at(a / "eden" / "nand" / "user" / "save" / kTitle / "s");
  profile_slot_at(l / "citron" / "nand" / "user" / "save" / "0000000000000000" / "U2" / kTitle / "s");
  set_time(a / "yuzu" / "nand" / "user" / "save" / "0000000000000000" / "U1" / kTitle / "000" / "s", -300);
  set_time(l / "citron" / "nand" / "user" / "save" / "0000000000000000" / "U2" / kTitle / "s", -100);
  set_time(a / "eden" / "nand" / "user" / "save" / kTitle / "s", -200);
  env.set("APPDATA", a.string());
  env.set("LOCALAPPDATA", l.string());
  std::vector<std::string> found;
  for (const auto& s : import_emulator_saves(kProfilesOwner)) found.push_back(s.emulator);
  // eden's title folder lies directly in nand\user\save: it is no child's, so it is not found.
  EXPECT_EQ(found, (std::vector<std::string>{"citron", "yuzu"}));
}

}  // namespace
}  // namespace tarnwick
