// The engine folder the user chooses (recorded in engine.txt) and the card
// that offers a build found in another copy of the launcher.

#include <gtest/gtest.h>

#include <filesystem>

#include "tarnwick/data/engine_folder.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/folder_links.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
using qv::test::read_file_text;
using qv::test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every layout starts from a record of another folder, so a success must replace that record and a
// refusal must leave it untouched.
TEST(SetEngineFolder, RecordsTheFirstFolderWithGameBuild) {
  enum Layout { kOwn, kNested, kBoth, kGameBuildFile, kGameBuildLink, kNothing };
  struct Case {
    const char* what;
    Layout layout;
    // An empty text and no value differ here: "" means the chosen folder itself is recorded,
    // std::nullopt means the choice is refused.
    std::optional<const char*> recorded;  // below the chosen folder; none: refused
  };
  const Case cases[] = {
      {"the engine folder itself", kOwn, ""},
      {"an older copy's launcher folder", kNested, "engine/ravk-recomp"},
      {"both: the chosen folder wins", kBoth, ""},
      {"game-build a file", kGameBuildFile, std::nullopt},
      {"game-build a link to a folder", kGameBuildLink, std::nullopt},
      {"nothing there", kNothing, std::nullopt},
  };
  for (const auto& c : cases) {
    LauncherEnv env;
    const fs::path chosen = env.root() / "chosen";
    fs::create_directories(chosen);
    if (c.layout == kOwn || c.layout == kBoth) fs::create_directories(chosen / "game-build");
    if (c.layout == kNested || c.layout == kBoth) fs::create_directories(chosen / "engine" / "ravk-recomp" / "game-build");
    // The name alone is not enough: a plain file called game-build must be refused like a missing
    // one.
    if (c.layout == kGameBuildFile) write_file(chosen / "game-build", "x");
    if (c.layout == kGameBuildLink) {
      if (!qv::test::folder_links_work()) continue;  // wine makes no links
      fs::create_directories(env.root() / "real");
      // The link leads to a real folder, so a check that follows links would accept it. The
      // expected refusal shows that the link itself has to be looked at.
      fs::create_directory_symlink(env.root() / "real", chosen / "game-build");
    }
    write_file(env.per_user() / "engine.txt", "/earlier/engine");

    auto result = set_engine_folder(chosen);
    if (c.recorded) {
      // Joining an empty text to a path would add a trailing separator and make it unequal to the
      // chosen folder, so that case is kept apart.
      fs::path want = std::string_view(*c.recorded).empty() ? chosen : chosen / *c.recorded;
      // The nested case is spelled with forward slashes; on Windows the recorded text has
      // backslashes, and the comparison with the file's content is by text.
      want.make_preferred();
      ASSERT_TRUE(result) << c.what << ": " << result.error().text();
      EXPECT_EQ(*result, want) << c.what;
      EXPECT_EQ(read_file_text(env.per_user() / "engine.txt"), want.string()) << c.what;
      // Looking the engine up afterwards must give the same folder, which ties the writer of
      // engine.txt to its reader.
      EXPECT_EQ(locate_engine(), want) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().text(),
                chosen.string() + " does not hold an engine (expected engine\\ravk-recomp with game-build)")
          << c.what;
      EXPECT_EQ(read_file_text(env.per_user() / "engine.txt"), "/earlier/engine") << c.what << ": kept";
    }
    // Neither a success nor a refusal may leave the temporary file behind.
    EXPECT_FALSE(fs::exists(env.per_user() / "engine.txt.tmp")) << c.what;
  }
}

// The engine folder is valid throughout, so the three failures can come only from the record: no
// settings folder, a folder that cannot be created, then a file that cannot be written.
TEST(SetEngineFolder, WhereTheRecordCannotGo) {
  LauncherEnv env;
  const fs::path engine = env.root() / "engine";
  fs::create_directories(engine / "game-build");

  env.set_appdata(std::nullopt);
  auto none = set_engine_folder(engine);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "the settings folder is unavailable");

  // Nothing can be created below a plain file, so making the Tarnwick folder fails here. The
  // system's own words differ between platforms, hence the comparison of the beginning only.
  write_file(env.root() / "blocker", "a file where the data folder's parent would be");
  env.set_appdata(env.root() / "blocker");
  auto blocked = set_engine_folder(engine);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("creating " + (env.root() / "blocker" / "Tarnwick").string() + ": "))
      << blocked.error().text();

  env.set_appdata(env.appdata());
  fs::create_directories(env.per_user() / "engine.txt");  // a folder in the file's place
  auto unwritable = set_engine_folder(engine);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().text().starts_with("writing " + (env.per_user() / "engine.txt").string() + ": "))
      << unwritable.error().text();
}

TEST(FoundBuildCard, AgeAndBody) {
  // One fixed moment serves both sides of the subtraction, so limits such as 59 s and 60 s do not
  // shift while the test runs.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::optional<std::chrono::system_clock::duration> ago;
    const char* age;
  };
  // Ages are cut down to whole units, not rounded: 3599 s is still 59 min and 86399 s still 23 h.
  // A time in the future gives no text, just like an unknown one.
  const Case cases[] = {{std::nullopt, ""}, {-5s, ""},          {0s, "just now"},    {59s, "just now"},
                        {60s, "1 min ago"}, {3599s, "59 min ago"}, {3600s, "1 h ago"}, {86399s, "23 h ago"},
                        {86400s, "1 days ago"}, {10 * 86400s + 5s, "10 days ago"}};
  for (const auto& c : cases) {
    const auto when = c.ago ? std::optional(now - *c.ago) : std::nullopt;
    EXPECT_EQ(age_text(when, now), c.age);
  }
  FoundBuild build{"/copy/engine/ravk-recomp", "The copy in /copy", std::nullopt};
  EXPECT_EQ(existing_build_text(build, now),
            "The copy in /copy already has the game built. Use it instead of compiling the engine again here? Your "
            "saves, settings and game data are not moved.");
  // With a known time the sentence gains the clause ", built 2 h ago"; without one the whole
  // clause is left out.
  build.built_at = now - 2h;
  EXPECT_EQ(existing_build_text(build, now),
            "The copy in /copy already has the game built, built 2 h ago. Use it instead of compiling the engine "
            "again here? Your saves, settings and game data are not moved.");
}

TEST(FoundBuildCard, Answers) {
  LauncherEnv env;
  const fs::path engine = env.root() / "copy" / "engine" / "ravk-recomp";
  std::vector<std::string> dismissed;

  // Adopting a folder deleted meanwhile: the error, and the card stays.
  std::optional<FoundBuild> found = FoundBuild{engine, "copy", std::nullopt};
  auto gone = answer_found_build(found, {.use = true}, dismissed);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->tone, Tone::Error);
  EXPECT_EQ(gone->text, engine.string() + " does not hold an engine (expected engine\\ravk-recomp with game-build)");
  EXPECT_TRUE(found);

  fs::create_directories(engine / "game-build");
  // The same card is answered again now that game-build exists. This time success empties `found`,
  // which takes the card away, and engine.txt names the folder.
  auto used = answer_found_build(found, {.use = true}, dismissed);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->tone, Tone::Success);
  EXPECT_EQ(used->text, "Using the build in " + engine.string());
  EXPECT_FALSE(found);
  EXPECT_EQ(read_file_text(env.per_user() / "engine.txt"), engine.string());

  // The same folder is declined twice, yet the list must end up holding it once.
  for (int offer = 0; offer < 2; ++offer) {
    found = FoundBuild{engine, "copy", std::nullopt};
    EXPECT_EQ(answer_found_build(found, {.not_now = true}, dismissed), std::nullopt);
    EXPECT_FALSE(found);
  }
  EXPECT_EQ(dismissed, std::vector<std::string>{engine.string()});
  found = FoundBuild{engine, "copy", std::nullopt};
  EXPECT_EQ(answer_found_build(found, {}, dismissed), std::nullopt);
  EXPECT_TRUE(found) << "no answer: the card stays";
}

}  // namespace
