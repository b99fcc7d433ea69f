// The Overview's card for a build found in another copy, pressed through the
// access tree as a player would: its answers reach engine.txt and config.json.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tarnwick/gui/headless.h"
#include "tarnwick/app/app.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// Moves on one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(FoundBuildCard, PressedThroughTheAccessTree) {
  tarnwick::test::LauncherEnv env;
  const fs::path data = env.launcher() / "data";
  fs::create_directories(data);
  // The unnamed stream leaves an empty file and closes at once. It has to be there before app_new
  // runs; config.json and engine.txt are later read from the data folder beside it.
  std::ofstream(env.launcher() / "portable.txt");
  auto host = gui::HeadlessHost::create(1440, 900);
  ASSERT_TRUE(host) << host.error().text();
  (*host)->context().make_current();
  LauncherApp app = app_new({"tarnwick"});
  auto frame = [&] { (*host)->frame([&] { app_update(app); }); };
  // The first frame puts the button of the current state into the tree, the second acts on the
  // request. A failed ASSERT leaves only this lambda, and the test goes on.
  auto press = [&](std::string_view name) {
    frame();
    const gui::AccessNode* node = (*host)->context().tree().find(gui::Role::Button, name);
    ASSERT_NE(node, nullptr) << name;
    ASSERT_TRUE((*host)->context().tree().request_for(*node));
    frame();
  };
  const fs::path engine = env.root() / "copy" / "engine" / "ravk-recomp";

  // A folder deleted meanwhile: the error as a toast, and the card stays.
  app.reuse_offer = FoundBuild{engine, "The copy in " + env.root().string(), std::nullopt};
  press("Use this build");
  ASSERT_TRUE(app.reuse_offer);
  ASSERT_FALSE(app.toasts.empty());
  EXPECT_EQ(app.toasts.back().tone, Tone::Error);
  EXPECT_EQ(app.toasts.back().text,
            engine.string() + " does not hold an engine (expected engine\\ravk-recomp with game-build)");

  // The same folder is turned down twice, so that the count further down can show it is stored
  // once.
  for (int offer = 0; offer < 2; ++offer) {
    app.reuse_offer = FoundBuild{engine, "The copy", std::nullopt};
    press("Not now");
    EXPECT_FALSE(app.reuse_offer) << offer;
    frame();
    EXPECT_EQ((*host)->context().tree().find(gui::Role::Button, "Not now"), nullptr) << "the card is gone";
  }
  // As config.json holds it: a Windows path's backslashes escaped.
  std::string quoted;
  // A path C:\a is looked for as C:\\a; a path without backslashes stays as it is.
  for (char ch : engine.string()) quoted += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
  std::string saved;
  // Up to 300 rounds of at least 10 ms, ended as soon as the path is in the file. Each round draws
  // a frame, so the app keeps running while the save is awaited.
  for (int i = 0; i < 300 && saved.find(quoted) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    frame();
    saved = qv::test::read_file_text(data / "config.json");
  }
  // The quotes make it match a whole JSON string, not the start of a longer path.
  EXPECT_EQ(count_of(saved, "\"" + quoted + "\""), 1u) << saved;

  // Creates the engine folder along with game-build, which turns the refusal above into an
  // accepted build.
  fs::create_directories(engine / "game-build");
  app.reuse_offer = FoundBuild{engine, "The copy", std::nullopt};
  press("Use this build");
  EXPECT_FALSE(app.reuse_offer);
  EXPECT_EQ(app.toasts.back().text, "Using the build in " + engine.string());
  EXPECT_EQ(qv::test::read_file_text(data / "engine.txt"), engine.string());
  for (auto& slot : app.tasks) {  // the start-up detect task, before its folder goes
    // Returns a copy of the flag and frees the lock with each call, so the worker can set it
    // between two polls.
    auto finished = [&] {
      std::lock_guard lock(slot.state->mutex);
      return slot.state->state.finished;
    };
    while (!finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace
