// The Saves page while the built game runs: a sleeping program named ravk.exe
// in the stand-in engine's build folder. Nothing that changes a save is
// offered, and pressing Load changes nothing on disk (sha256sum of the tree).

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "apps/tarnwick/pages/tests/routed_page_host.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/saves/save_load.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/saves/tests/slot_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using gui::Role;

TEST(SavesPageRunning, TheRunningGameBlocksLoading) {
  test::RoutedPage h(Page::Saves);
  qv::test::EnvVars env;
  const fs::path engine = h.root() / "engine";
  test::make_stand_in_engine(engine);
  env.set("QV_ENGINE", engine.string());
  const fs::path game = built_game_exe_path(engine);
  fs::create_directories(game.parent_path());
  fs::copy_file("/bin/sleep", game, fs::copy_options::overwrite_existing);
  // Until its exec the child is this test program, which the page rightly
  // does not count as the game: the pipe closes when the exec has happened.
  int exec_done[2];
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(game.c_str(), "ravk.exe", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  ::close(exec_done[1]);
  char byte;
  while (::read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_done[0]);

  const fs::path root = h.per_user() / "save";
  h.frame();
  h.frame();
  EXPECT_TRUE(h.has(Role::Row, "The game is running") || h.has(Role::Label, "The game is running"));
  EXPECT_FALSE(h.node(Role::Button, "Create a profile")->enabled);
  EXPECT_TRUE(h.has(Role::Label, "Close the game before creating or loading a profile; it writes its save when it closes."));

  qv::test::write_file(root / "profiles" / "Run" / "000" / "Auto", test::slot_bytes(qv::Bytes(400, 1)));
  qv::test::write_file(save_user_dir(root) / "000" / "Auto", test::slot_bytes(qv::Bytes(400, 2)));
  h.app.saves_view.creation_selected = false;  // the creation card kept the centre from the empty list
  h.frame();
  h.frame();
  const std::string before = qv::test::command_output(fmt::format("cd '{}' && find . -type f | sort | xargs sha256sum", root.string()));
  const auto* load = h.node(Role::Button, "Load Profile");
  ASSERT_NE(load, nullptr);
  EXPECT_FALSE(load->enabled);
  EXPECT_EQ(load->hover, "Close the game first");
  // The line says what the buttons do: Delete… moves the profile aside, never the current save, and stays.
  EXPECT_TRUE(h.has(Role::Label, "Loading is disabled while the game is running."));
  EXPECT_FALSE(h.has(Role::Label, "Loading and deleting are disabled while the game is running."));
  EXPECT_TRUE(h.node(Role::Button, "Delete\u2026")->enabled);
  h.frame();  // a disabled button takes no request
  // The page's own check, as if the button had been pressed in the frame the game started.
  SavesState s;
  SaveProfile run;
  run.name = "Run";
  run.path = root / "profiles" / "Run";
  const LoadMessage m = load_profile(s, root, run, 1, std::nullopt, true);
  EXPECT_EQ(m.tone, Tone::Warning);
  EXPECT_EQ(qv::test::command_output(fmt::format("cd '{}' && find . -type f | sort | xargs sha256sum", root.string())),
            before);
  EXPECT_FALSE(h.app.saves_view.loaded_profile);
}

}  // namespace
}  // namespace tarnwick
