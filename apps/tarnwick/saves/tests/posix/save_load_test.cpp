// Loading a profile into the current save on real folders, checked with the
// system's own tools (diff -r, sha256sum, python3's clock), and the small
// helpers the Saves page's cards share.

#include "tarnwick/saves/save_load.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "tarnwick/saves/save_import.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/saves/saves_state.h"
#include "tarnwick/saves/tests/slot_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unreadable.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::command_output;
using qv::test::TempDir;
using qv::test::write_file;

// Handed to every load here, and used again to build the expected .meta content, so both sides
// must take it from this one constant.
constexpr uint64_t kOwner = 0x0100ABCD12340000;

// Writes a slot that decodes, with 400 payload bytes all equal to `fill`. Different fills give
// different files, which is how the tests tell the old save from the loaded one.
void slot_at(const fs::path& p, uint8_t fill = 1) { write_file(p, test::slot_bytes(qv::Bytes(400, fill))); }

// Puts the path between single quotes for the shell without escaping, so the path itself must not
// hold a single quote.
std::string sh_quote(const fs::path& p) { return "'" + p.string() + "'"; }
// sha256sum of every file below `root` by relative path: the tree's fingerprint.
std::string tree_sums(const fs::path& root) {
  // A missing folder gives an empty string, since cd fails and the rest does not run; -r does the
  // same for a folder with no files. Folders themselves leave no line, so an empty one is not
  // noticed.
  return command_output(fmt::format("cd {} 2>/dev/null && find . -type f -o -type l | sort | xargs -r sha256sum",
                                    sh_quote(root)));
}
// Asks another program for the time, so the backup's stamp is not checked against the code that
// made it.
double python_now() { return std::stod(command_output("python3 -c 'import time; print(time.time())'")); }

// A save root in a temporary folder, with profiles below "profiles" and the current save at
// account(). Nothing exists at either place until a test writes it.
struct SaveRoot {
  TempDir dir;
  fs::path root() const { return dir.path(); }
  fs::path account() const { return save_user_dir(root()); }
  // The file count and newest time are read from disk at the call, so it must come after the
  // profile's files are written.
  SaveProfile profile(const std::string& name) {
    const fs::path p = root() / "profiles" / name;
    const TreeStats s = tree_file_stats(p);
    return {name, p, s.files, s.newest};
  }
  // Three files, two of them slots with different fills; this is where the "3 files" in the
  // expected messages comes from.
  fs::path full_profile(const std::string& name, uint8_t fill) {
    const fs::path p = root() / "profiles" / name;
    slot_at(p / "000" / "Auto", fill);
    slot_at(p / "000" / "Manual1", fill + 1);
    write_file(p / "000" / "global", "g");
    return p;
  }
  // Holds the marker file alone. Loading it is expected to report 0 files, so the marker does not
  // count as part of the save.
  fs::path empty_profile(const std::string& name) {
    const fs::path p = root() / "profiles" / name;
    write_file(p / ".tarnwick-empty", "Tarnwick empty profile\n");
    return p;
  }
};

// Follows one load through the files, the message and the page state, then tries the same profile
// again and another one straight after.
TEST(LoadProfile, CopiesTheProfileAndKeepsTheReplacedSave) {
  QV_NEEDS_POSIX_TOOLS();
  SaveRoot r;
  r.full_profile("Run A", 3);
  slot_at(r.account() / "000" / "Auto", 9);
  // Taken before the load, because the folder it describes is moved away by it.
  const std::string old_save = tree_sums(r.account());
  SavesState s;
  // The open slot and the cards are filled beforehand so that their being dropped by the load can
  // be seen.
  s.open_slot.emplace();
  s.profile_cards.emplace();
  const double before = python_now();
  const LoadMessage m = load_profile(s, r.root(), r.profile("Run A"), kOwner, std::nullopt, false);
  const double after = python_now();
  ASSERT_EQ(m.tone, Tone::Success) << m.text;
  // The one backup is named by a stamp between python3's clocks before and after.
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(r.root() / "backups")) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  const double stamp = std::stod(backups[0].filename().string());
  // The lower bound is floored because the stamp may hold whole seconds only: a load at 100.7
  // stamped 100 would otherwise seem to lie before its start.
  EXPECT_GE(stamp, std::floor(before));
  EXPECT_LE(stamp, after);
  EXPECT_EQ(m.text, fmt::format("Loaded Run A (3 files; the previous save is in {})", backups[0].string()));
  EXPECT_EQ(tree_sums(backups[0]), old_save);
  // "same" is printed only when diff finds no difference; otherwise the output is the differences,
  // which then show in the failure.
  EXPECT_EQ(command_output(fmt::format("diff -r {} {} && echo same", sh_quote(r.root() / "profiles" / "Run A"),
                                       sh_quote(r.account()))),
            "same\n");
  // The .meta file lies beside the account folder, not in it, so the diff above does not meet it.
  EXPECT_TRUE(fs::is_regular_file(fs::path(r.account().string() + ".meta")));
  EXPECT_EQ(s.loaded_profile, "Run A");
  EXPECT_FALSE(s.open_slot);
  EXPECT_FALSE(s.profile_cards);

  // Loading it again is refused by name; loading another in the same second
  // keeps both replaced saves: the second backup takes " (2)".
  EXPECT_EQ(load_profile(s, r.root(), r.profile("Run A"), kOwner, s.loaded_profile, false),
            (LoadMessage{"Run A is already the loaded profile", Tone::Plain}));
  // Other fills than those of Run A, so the second load really changes the save.
  r.full_profile("Run B", 5);
  const std::string label = backups[0].filename().string();
  const LoadMessage b = load_profile(s, r.root(), r.profile("Run B"), kOwner, s.loaded_profile, false);
  // The clock may have passed into the next second. Only when it still shows the first backup's
  // stamp after the load must the two names have clashed, so only then is the " (2)" text
  // expected.
  if (unix_time_text() == label) {
    EXPECT_EQ(b.text, fmt::format("Loaded Run B (3 files; the previous save is in {} (2))", backups[0].string()));
  }
  EXPECT_EQ(b.tone, Tone::Success) << b.text;
}

// A folder the player cannot read (another user's, or damaged), sorted
// before the slots, in both the current save and the profile: the walks pass
// over it, so the slots are listed and the profile loads, as a user that the
// permission bits stop.
TEST(LoadProfile, AnUnreadableFolderIsPassedOverByTheListingAndTheLoad) {
  SaveRoot r;
  r.full_profile("Run A", 3);
  slot_at(r.account() / "000" / "Auto", 9);
  slot_at(r.account() / "000" / "Manual1", 9);
  // "0-locked" sorts before "000" because '-' comes before '0', so a walk in name order meets the
  // locked folder first.
  for (const fs::path& tree : {r.account(), r.root() / "profiles" / "Run A"}) {
    write_file(tree / "0-locked" / "Hidden", "x");
    ::chmod((tree / "0-locked").c_str(), 0);
  }
  // Everything that depends on the permission bits runs inside the lambda and answers with a
  // number; the text at the last comparison of the code says what each one means.
  const int code = qv::test::run_unprivileged(r.root(), [&] {
    // Makes sure that the locked folder really stops this process; otherwise the later steps would
    // pass without showing anything.
    if (!qv::test::WithoutFileOverride::bites(r.account() / "0-locked")) return 1;
    if (list_save_slots(r.root()).size() != 2) return 2;
    const LoadOutcome done = load_profile_files(r.root(), r.profile("Run A"), kOwner, std::nullopt, false);
    if (!done.loaded) {
      std::fprintf(stderr, "%s\n", done.message.text.c_str());
      return 3;
    }
    std::vector<std::string> names;
    for (const SlotFile& slot : list_save_slots(r.root())) names.push_back(slot.path.filename().string());
    // Sorted because only the set of names matters here, not the order in which the slots are
    // listed.
    std::sort(names.begin(), names.end());
    return names == std::vector<std::string>{"Auto", "Manual1"} ? 0 : 4;
  });
  // Unlocks both trees before the skip below can leave the test. The result of chmod is ignored,
  // as the load may have replaced the account tree with one that lacks the folder.
  for (const fs::path& tree : {r.account(), r.root() / "profiles" / "Run A"}) ::chmod((tree / "0-locked").c_str(), 0755);
  if (code == qv::test::kNotUnprivileged) GTEST_SKIP() << "no user that permission bits stop could be had";
  EXPECT_EQ(code, 0) << "1: not stopped, 2: slots not listed, 3: not loaded, 4: other slots";
  // The save began with fill 9 and the profile with fill 3, so equal content means that the copy
  // took place.
  EXPECT_EQ(qv::test::read_file_text(r.account() / "000" / "Auto"),
            qv::test::read_file_text(r.root() / "profiles" / "Run A" / "000" / "Auto"));
}

// Each refusal must leave both the disk and the page state as they were. The first three cases
// share a table; the one with a damaged slot follows separately.
TEST(LoadProfile, RefusalsChangeNothing) {
  QV_NEEDS_POSIX_TOOLS();
  SaveRoot r;
  slot_at(r.account() / "000" / "Auto", 9);
  r.full_profile("Good", 1);
  // One readable slot and one damaged one: a single bad file must refuse the whole profile, even
  // though the other could be copied.
  const fs::path bad = r.root() / "profiles" / "Bad";
  slot_at(bad / "000" / "Auto", 2);
  write_file(bad / "000" / "Manual1", "not a slot");
  // Has files and a slot folder but no slot file, which sets it apart from a profile marked as
  // empty.
  fs::create_directories(r.root() / "profiles" / "Bare" / "000");
  write_file(r.root() / "profiles" / "Bare" / "notes.txt", "x");

  struct Case {
    std::string profile;
    bool running;
    std::optional<std::string> current;
    LoadMessage want;
  };
  const std::vector<Case> cases = {
      {"Good", true, std::nullopt,
       {"Close the game before loading a profile: it writes its save when it closes.", Tone::Warning}},
      {"Good", false, "Good", {"Good is already the loaded profile", Tone::Plain}},
      {"Bare", false, std::nullopt, {"Could not load the profile: the profile holds no slot files", Tone::Error}},
  };
  // Covers the whole root, profiles included, and is compared once after all four refusals.
  const std::string before = tree_sums(r.root());
  for (const Case& c : cases) {
    SavesState s;
    // Present cards show whether a refusal drops them, which only a successful load should do.
    s.profile_cards.emplace();
    EXPECT_EQ(load_profile(s, r.root(), r.profile(c.profile), kOwner, c.current, c.running), c.want) << c.profile;
    EXPECT_TRUE(s.profile_cards) << c.profile;
    EXPECT_FALSE(s.loaded_profile) << c.profile;
  }
  SavesState s;
  const LoadMessage m = load_profile(s, r.root(), r.profile("Bad"), kOwner, std::nullopt, false);
  EXPECT_EQ(m.tone, Tone::Error);
  // Only the beginning is compared, since the rest of the message is the decoder's own error text.
  EXPECT_TRUE(m.text.starts_with("Could not load the profile: Manual1: ")) << m.text;
  EXPECT_EQ(tree_sums(r.root()), before);
  // Checked separately because the fingerprint does not show an empty folder.
  EXPECT_FALSE(fs::exists(r.root() / "backups"));
}

// Uses the hook that runs between the copying and its check to bring about two failures: a copy
// that no longer matches, and a switch that cannot be made.
TEST(LoadProfile, AChangeBeforeTheCheckIsUndone) {
  QV_NEEDS_POSIX_TOOLS();
  SaveRoot r;
  r.full_profile("Run", 1);
  slot_at(r.account() / "000" / "Auto", 9);
  const std::string before = tree_sums(r.account());
  // Overwrites a slot in the copy, not in the profile or the current save, so the comparison with
  // the profile must fail.
  set_before_load_check([&](const fs::path& copy) { write_file(copy / "000" / "Auto", "changed under the copy"); });
  SavesState s;
  const LoadMessage m = load_profile(s, r.root(), r.profile("Run"), kOwner, std::nullopt, false);
  // Cleared straight after the load so that the hook does not act on later ones.
  set_before_load_check({});
  EXPECT_EQ(m, (LoadMessage{"Could not load the profile: the restored save did not match the profile; the previous "
                            "save was put back",
                            Tone::Error}));
  EXPECT_EQ(tree_sums(r.account()), before);
  // Either no backup folder was made or it was emptied again; both mean that nothing is left
  // behind. The staging folder below is judged in the same way.
  EXPECT_TRUE(!fs::exists(r.root() / "backups") || fs::is_empty(r.root() / "backups"));
  EXPECT_FALSE(s.loaded_profile);
  EXPECT_TRUE(!fs::exists(save_staging_parent(r.root())) || fs::is_empty(save_staging_parent(r.root())));

  // The copy is checked before anything moves: when the switch itself cannot
  // be made (the account folder is read-only), the current save stays in place.
  set_before_load_check([&](const fs::path&) {
    // Write permission is taken away only now, after the copy is made, so the move is the step
    // that fails. The error code keeps a failure here from throwing inside the load.
    std::error_code ec;
    fs::permissions(r.root() / "account", fs::perms::owner_write, fs::perm_options::remove, ec);
  });
  const LoadMessage stuck = load_profile(s, r.root(), r.profile("Run"), kOwner, std::nullopt, false);
  set_before_load_check({});
  // Given back before the checks, so that the temporary tree can be changed and removed again.
  fs::permissions(r.root() / "account", fs::perms::owner_all, fs::perm_options::add);
  if (::geteuid() != 0) {  // root writes through the permission bits
    EXPECT_TRUE(stuck.text.starts_with("Could not load the profile: moving ")) << stuck.text;
    EXPECT_EQ(tree_sums(r.account()), before);
  }
}

// Loads an empty profile over three kinds of current save. Only a save that holds files is worth a
// backup; a missing folder and one with nothing but subfolders leave no backup and no mention in
// the message.
TEST(LoadProfile, EmptyProfileOverFullMissingAndFilelessSaves) {
  QV_NEEDS_POSIX_TOOLS();
  struct Case {
    std::string name;
    std::function<void(const fs::path& account)> make;
    // Whether the old save is expected to turn up under "backups".
    bool moved;
  };
  const std::vector<Case> cases = {
      {"full", [](const fs::path& a) { slot_at(a / "000" / "Auto", 4); }, true},
      {"missing", [](const fs::path&) {}, false},
      {"file-less", [](const fs::path& a) { fs::create_directories(a / "000" / "deep"); }, false},
  };
  for (const Case& c : cases) {
    SaveRoot r;
    r.empty_profile("Fresh");
    c.make(r.account());
    const std::string old_save = tree_sums(r.account());
    SavesState s;
    const LoadMessage m = load_profile(s, r.root(), r.profile("Fresh"), kOwner, std::nullopt, false);
    ASSERT_EQ(m.tone, Tone::Success) << c.name << ": " << m.text;
    EXPECT_EQ(tree_file_stats(r.account()).files, 0u) << c.name;
    // An empty profile still has to leave an account folder, even where none was before.
    EXPECT_TRUE(fs::is_directory(r.account())) << c.name;
    EXPECT_EQ(qv::test::read_file_text(fs::path(r.account().string() + ".meta")),
              *build_save_meta(kOwner, kSaveUserId))
        << c.name;
    if (c.moved) {
      // Takes the first entry of the folder, which is enough because each case has its own root
      // and loads once.
      const fs::path backup = r.root() / "backups" / fs::directory_iterator(r.root() / "backups")->path().filename();
      EXPECT_EQ(m.text, fmt::format("Loaded Fresh (0 files; the previous save is in {})", backup.string()));
      EXPECT_EQ(tree_sums(backup), old_save);
    } else {
      EXPECT_EQ(m.text, "Loaded Fresh (0 files)") << c.name;
      EXPECT_FALSE(fs::exists(r.root() / "backups")) << c.name;
    }
  }
}

// Runs with an empty and a full profile, as both must replace the link itself; following it would
// change files outside the save.
TEST(LoadProfile, ALinkAsTheAccountFolderIsSetAsideNotWrittenThrough) {
  QV_NEEDS_POSIX_TOOLS();
  for (const bool empty : {true, false}) {
    SaveRoot r;
    const fs::path elsewhere = r.root() / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(elsewhere / "keep.txt", "mine");
    // A link cannot be created in a folder that does not exist, so the parent is made first.
    fs::create_directories(r.account().parent_path());
    fs::create_directory_symlink(elsewhere, r.account());
    const std::string outside = tree_sums(elsewhere);
    if (empty) r.empty_profile("P");
    else r.full_profile("P", 2);
    SavesState s;
    const LoadMessage m = load_profile(s, r.root(), r.profile("P"), kOwner, std::nullopt, false);
    ASSERT_EQ(m.tone, Tone::Success) << m.text;
    // symlink_status does not follow links, so a link left in place would be reported as a link
    // and not as the folder it leads to.
    EXPECT_EQ(fs::symlink_status(r.account()).type(), fs::file_type::directory) << empty;
    EXPECT_EQ(tree_sums(elsewhere), outside) << empty;
    // The link itself is what was set aside.
    const fs::path kept = fs::directory_iterator(r.root() / "backups")->path();
    EXPECT_TRUE(fs::is_symlink(kept)) << empty;
    EXPECT_NE(m.text.find(kept.string()), std::string::npos) << m.text;
  }
}

// Empty id tables are enough here: the slot opens with no units, and only its path and the error
// are looked at.
TEST(LoadSlotSummary, OpensTheSlotOrKeepsTheOpenOne) {
  TempDir dir;
  slot_at(dir / "good", 1);
  write_file(dir / "bad", "not a slot");
  SavesState s;
  const SaveIdTables ids;
  ASSERT_TRUE(load_slot_summary(s, ids, dir / "good"));
  ASSERT_TRUE(s.open_slot);
  EXPECT_EQ(s.open_slot->slot.path, dir / "good");
  const auto failed = load_slot_summary(s, ids, dir / "bad");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), decode_save_slot(dir / "bad").error().text());
  // The failed load must not disturb the slot opened before it.
  EXPECT_EQ(s.open_slot->slot.path, dir / "good");
}

// ---------------------------------------------------------------- the cards' helpers

TEST(SavesHelpers, StatusTextAndEllipsize) {
  // 'r' reads and its checksums match, 'c' reads with a checksum off, 'x' does not read.
  const auto slots = [](std::string_view states) {
    // Builds one listing per letter and runs them through summarise_slots, so the counts in the
    // table are the real ones and not set by hand.
    std::vector<SlotListing> list;
    for (char state : states) {
      list.emplace_back();
      list.back().decoded = state != 'x';
      list.back().checksums_ok = state == 'r';
    }
    return summarise_slots(std::move(list));
  };
  struct Status {
    ProfileSlots slots;
    bool empty;
    std::pair<std::string, Tone> want;
  };
  // The first row has slots and is still "No saves yet", as the empty flag is tested before any
  // count.
  const std::vector<Status> statuses = {
      {slots("rx"), true, {"No saves yet", Tone::Info}},
      {slots(""), false, {"No save files", Tone::Warning}},
      {slots("r"), false, {"1 slot", Tone::Success}},
      {slots("rr"), false, {"2 slots", Tone::Success}},
      {slots("xx"), false, {"2 unreadable", Tone::Error}},
      {slots("rxr"), false, {"2 of 3 readable", Tone::Warning}},
      // Slots that read but fail the launcher's checksums still load: not "unreadable".
      {slots("cc"), false, {"2 slots, 2 with a checksum off", Tone::Info}},
      {slots("rc"), false, {"2 slots, 1 with a checksum off", Tone::Info}},
      {slots("cx"), false, {"1 of 2 readable", Tone::Warning}},
  };
  for (const Status& c : statuses) EXPECT_EQ(profile_status_text(c.slots, c.empty), c.want) << c.want.first;

  struct Cut {
    std::string text;
    size_t max;
    std::string want;
  };
  const std::vector<Cut> cuts = {
      {"The Long Campaign Of Ages", 18, "The Long\u2026"},            // cut back to the last space
      {"Ab Cdefghijklmnopqrstu", 18, "Ab Cdefghijklmnop\u2026"},      // last space 12+ bytes back: no cut
      {"Abcdefghijklmn opqrstu", 18, "Abcdefghijklmn\u2026"},        // the 15th character is the space
      {"Abcdefghijklmnopqrstu", 18, "Abcdefghijklmnopq\u2026"},      // no space
      {"Exactly eighteen c", 18, "Exactly eighteen c"},            // M characters stand
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 18,
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9X",
       18, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026"},
      {"A name of forty-eight characters exactly, more!", 48, "A name of forty-eight characters exactly, more!"},
      {"abc def ghi jkl mno pqr stu vwx yz0 123 456 789 end", 34, "abc def ghi jkl mno pqr stu vwx\u2026"},
  };
  for (const Cut& c : cuts) EXPECT_EQ(ellipsize(c.text, c.max), c.want) << c.text;
}

TEST(SavesHelpers, SummaryInitialAndSignature) {
  // The first entry is not decoded yet has gold, so a summary that took it in place of the second
  // would show 1 and not 7.
  std::vector<SlotListing> list(3);
  list[0].gold = 1;
  list[1].decoded = list[1].checksums_ok = true;
  list[1].gold = 7;
  list[1].renown = 8;
  list[1].unit_count = 3;
  list[1].portrait = "zelph";
  list[2].decoded = true;  // a checksum off: readable all the same
  const ProfileSlots s = summarise_slots(list);
  EXPECT_EQ(s.readable, 2u);
  EXPECT_EQ(s.checksums_off, 1u);
  EXPECT_EQ(s.gold, 7u);
  EXPECT_EQ(s.renown, 8u);
  EXPECT_EQ(s.units, 3u);
  EXPECT_EQ(s.character, "zelph");
  EXPECT_EQ(summarise_slots({list[0]}).gold, 1u);  // none readable: the first represents them

  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"\u00dfeta", "SS"}, {"\u00e9mile", "\u00c9"}, {"", "+"}, {"run", "R"}, {"\u30bc\u30eb", "\u30bc"}})
    EXPECT_EQ(profile_initial(name), want) << name;

  // Gives every row the same newest time and uses the name as the path too, so rows differ only in
  // name and file count.
  const auto sig = [](std::vector<std::pair<std::string, uint64_t>> rows, std::optional<int64_t> newest = {}) {
    std::vector<SaveProfile> list;
    for (auto& [n, f] : rows) list.push_back({n, n, f, newest});
    return profile_list_signature(list);
  };
  // Both lists join to "abc" with equal file counts; only the length fed before each name tells
  // them apart.
  EXPECT_NE(sig({{"ab", 1}, {"c", 1}}), sig({{"a", 1}, {"bc", 1}}));
  // The same profiles in another order must give another signature.
  EXPECT_NE(sig({{"a", 1}, {"b", 1}}), sig({{"b", 1}, {"a", 1}}));
  EXPECT_NE(sig({{"a", 1}}), sig({{"a", 2}}));
  // One tick after the start of 1970 is hashed as a present time of 100 ns, so it must differ from
  // a missing one.
  EXPECT_NE(sig({{"a", 1}}), sig({{"a", 1}}, 116444736000000001));
  EXPECT_EQ(sig({{"a", 1}}), sig({{"a", 1}}, 5));  // before 1970 counts as missing
  EXPECT_EQ(sig({{"a", 1}}), sig({{"a", 1}}));
}

}  // namespace
}  // namespace tarnwick
