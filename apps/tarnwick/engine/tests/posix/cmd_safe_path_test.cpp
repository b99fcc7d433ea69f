// The build's link for folders cmd.exe would split, on real folders, with
// python3 as the independent view of the name.

#include <gtest/gtest.h>

#include "apps/tarnwick/gamedata/tests/posix/game_fixture.h"
#include "qv-platform/dir_links.h"
#include "tarnwick/engine/cmd_safe_path.h"
#include "tests/support/env_vars.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using qv::platform::PathKind;
using qv::platform::entry_kind;

// "Spiel & Ärger ΟΔΟΣ İ": an ampersand, and letters whose lower case Python
// takes from the full mappings (final sigma, dotted capital I).
const std::string kGameFolder = "Spiel & \xc3\x84rger \xce\x9f\xce\x94\xce\x9f\xce\xa3 \xc4\xb0";

// python3's FNV-1a 64 of the folder's real path lower-cased, as 16 hex digits.
std::string python_junction_hash(const fs::path& folder) {
  // realpath resolves links first, so every route to a folder gives one hash. Each byte is XORed
  // in before the multiplication, and the mask keeps the product to 64 bits, which Python's
  // integers would outgrow. The folder sits in single quotes, so '&' and spaces pass the shell,
  // but a name with a quote would not.
  std::string out = shell_output(fmt::format(
      "{} -c 'import os,sys\n"
      "h = 0xcbf29ce484222325\n"
      "for b in os.path.realpath(sys.argv[1]).lower().encode():\n"
      "    h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF\n"
      "print(\"%016x\" % h)' '{}'",
      python3(), folder.string()));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Changing into the folder first keeps the listed names relative, so a folder and a link to it
// give equal text; find would not follow a link given as its argument. sort fixes the order, and
// splitting at newlines keeps names with spaces whole.
std::string digests(const fs::path& folder) {
  return shell_output(fmt::format("cd '{}' && find . -type f | sort | xargs -d '\\n' sha256sum", folder.string()));
}

// The whole message is compared. It shows the folder as the caller gave it and always names '&',
// so it only suits folders where that is the character at fault.
std::string failure_text(const fs::path& folder) {
  return "the project is in a folder whose path contains '&':\n\n" + folder.string() +
         "\n\ncmd.exe splits its command line at & | < > ^ ( ) %, even inside quotes, so the linker and lift steps "
         "CMake generates for the lifted code would be cut in half and ninja would report a path that does not "
         "exist (\"CMakeFiles\\G_\\Games\\\n" +
         std::string(9, ' ') +
         "PC_Ports_\").\n\nTarnwick builds such a folder through a temporary junction, but one could not be made "
         "here (the temporary folder is unavailable, or creating the junction was refused). Move Tarnwick to a "
         "folder whose path has none of & | < > ^ ( ) %, for example C:\\Tarnwick, then press Build the game again. "
         "An existing game folder can be moved as it is; only paths outside it are written into its ini.";
}

// A game folder with a few files and a temporary folder of its own.
struct Folders {
  qv::test::TempDir dir;
  qv::test::EnvVars vars;
  // game and temp are both built from dir, so dir has to stay declared above them.
  fs::path game = dir / kGameFolder;
  fs::path temp = dir / "temp";
  Folders() {
    qv::test::write_file(game / "main.bin", "module");
    qv::test::write_file(game / "sub" / "data.bin", std::string(5000, 'd'));
    fs::create_directories(temp);
    // Points the temporary folder at one of the test's own, so every link made there can be
    // counted and none lands in the system's.
    vars.set("TMPDIR", temp.string());
  }
  size_t temp_entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(temp), fs::directory_iterator()));
  }
};

TEST(CmdSafePath, AFolderWithAnAmpersandIsBuiltThroughALinkThatGoesAway) {
  Folders f;
  const std::string before = digests(f.game);
  // Two empty listings would also be equal, so the comparisons below mean something only if this
  // one is not empty.
  ASSERT_NE(before, "");
  const fs::path expected = f.temp / ("tarnwick-build-" + python_junction_hash(f.game));
  {
    // The inner block ends the life of safe, and with it the link; the checks after the block
    // depend on that.
    auto safe = cmd_safe_path(f.game);
    ASSERT_TRUE(safe) << safe.error().text();
    EXPECT_EQ(safe->path(), expected);
    EXPECT_EQ(safe->junction(), expected);
    EXPECT_EQ(entry_kind(expected), PathKind::Link);
    EXPECT_EQ(fs::read_symlink(expected), fs::canonical(f.game));
    EXPECT_EQ(digests(expected), before);
  }
  EXPECT_EQ(entry_kind(expected), PathKind::Missing);
  // Taking the link away must not reach through it and delete the game's files.
  EXPECT_EQ(digests(f.game), before);

  // Reached through a link of its own, the folder maps to the same name.
  fs::create_directory_symlink(f.game, f.dir / "alias & co");
  // The name comes from the real path, so the alias gives the same hash, and the freed name can be
  // used again.
  auto again = cmd_safe_path(f.dir / "alias & co");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->path(), expected);
}

TEST(CmdSafePath, LeftoversTakeTheirNamesAndFourOfThemFail) {
  // What a crashed build may leave behind: a link, a folder, a file, a dangling link.
  const std::function<void(const fs::path&, const fs::path&)> leftovers[] = {
      [](const fs::path& at, const fs::path& game) { fs::create_directory_symlink(game, at); },
      [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
      [](const fs::path& at, const fs::path&) { qv::test::write_file(at, "x"); },
      [](const fs::path& at, const fs::path&) { fs::create_directory_symlink("/nonexistent", at); },
  };
  // left is how many names are already taken. With left = 2 a link holds name 0 and a folder holds
  // name 1, so name 2 is used and the temporary folder ends up with 3 entries.
  for (int left = 0; left <= 4; ++left) {
    SCOPED_TRACE(left);
    Folders f;
    // The names are derived from the resolved folder, so the leftovers have to be placed with it
    // too.
    const fs::path target = fs::canonical(f.game);
    for (int i = 0; i < left; ++i) leftovers[i](f.temp / cmd_junction_name(target, i), f.game);
    auto safe = cmd_safe_path(f.game);
    if (left < 4) {
      ASSERT_TRUE(safe) << safe.error().text();
      EXPECT_EQ(safe->path(), f.temp / cmd_junction_name(target, left));
      EXPECT_TRUE(fs::is_regular_file(safe->path() / "main.bin"));
    } else {
      ASSERT_FALSE(safe);
      EXPECT_EQ(safe.error().text(), failure_text(f.game));
    }
    // safe is still alive here, so its own link counts as the extra entry. With all four names
    // taken nothing is added, and the leftovers are not removed.
    EXPECT_EQ(f.temp_entries(), static_cast<size_t>(left < 4 ? left + 1 : 4));
  }
}

TEST(CmdSafePath, AnUnusableTemporaryFolderFailsAtOnce) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // gives the TMPDIR
  };
  const Case cases[] = {
      {"a percent sign in its path",
       [](const fs::path& d) {
         // A link made in here would have '%' in its own path, and cmd would split that just as it
         // does the game folder's.
         fs::create_directories(d / "tmp%dir");
         return d / "tmp%dir";
       }},
      {"a file", [](const fs::path& d) {
         qv::test::write_file(d / "tmp-file", "x");
         return d / "tmp-file";
       }},
      {"missing", [](const fs::path& d) { return d / "no-such-tmp"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    const fs::path temp = c.make(f.dir.path());
    // Overrides the usable folder that Folders has just set, so this has to come after f is built.
    f.vars.set("TMPDIR", temp.string());
    auto safe = cmd_safe_path(f.game);
    ASSERT_FALSE(safe);
    EXPECT_EQ(safe.error().text(), failure_text(f.game));
    // True for the percent case only: that folder could have held a link, so it is checked that
    // none was made before the refusal.
    if (fs::is_directory(temp)) {
      EXPECT_TRUE(fs::is_empty(temp));
    }
  }
}

}  // namespace
