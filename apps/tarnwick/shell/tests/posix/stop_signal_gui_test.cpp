// A kill, Ctrl+C or a closed terminal closes the launcher as its Close button
// does: the program, on an X server of its own, holds settings its file no
// longer has, is sent the signal, writes them and ends by itself with 0.

#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/tarnwick/shell/tests/posix/own_display.h"
#include "apps/tarnwick/shell/tests/posix/program.h"
#include "tarnwick/widgets/palette.h"
#include "tests/support/command_output.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
namespace fs = std::filesystem;

constexpr std::string_view kHeld = R"({"theme": "velkin", "onboarding": {"dismissed": true}})";
// Written under the running launcher: autosave writes only after a change of
// its own settings, so only the exit's save puts "velkin" back.
constexpr std::string_view kUnderIt = R"({"theme": "ember", "onboarding": {"dismissed": true}})";

TEST(StopSignal, ClosesAsTheCloseButtonDoes) {
  OwnDisplay d(false);
  ASSERT_TRUE(d.ready()) << "Xvfb did not start";
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(signal));
    LauncherCopy copy;
    const fs::path config = copy.launcher() / "data" / "config.json";
    fs::create_directories(config.parent_path());
    std::ofstream(copy.launcher() / "portable.txt");
    std::ofstream(config) << kHeld;
    pid_t pid = spawn({copy.exe().string()},
                      {"DISPLAY=" + d.name(), "APPDATA=" + copy.appdata().string(), "QV_ENGINE=",
                       "QV_RELEASE_API=https://127.0.0.1:9", "QV_MOD_SITE=127.0.0.1:9"},
                      copy.root());
    const unsigned long id = d.window_named("Tarnwick");
    ASSERT_NE(id, 0u) << "no launcher window";
    d.run(fmt::format("xdotool windowmove --sync {} 0 0", id));
    fs::create_directories("/tmp/shell");
    // Drawn: the title bar shows the theme's raised colour.
    ASSERT_TRUE(d.wait_for_pixel(700, 30, palette_for(Theme::Velkin).raised, "/tmp/shell/stop-signal.png"))
        << "the window never drew its title bar";

    std::ofstream(config, std::ios::trunc) << kUnderIt;
    ASSERT_EQ(qv::test::read_file_text(config), kUnderIt);
    ASSERT_EQ(::kill(pid, signal), 0);
    const auto status = wait_child(pid, std::chrono::seconds(60));
    if (!status) stop_child(pid, SIGKILL);
    ASSERT_TRUE(status) << "the launcher did not end by itself";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    const std::string saved = qv::test::command_output(fmt::format(
        "python3 -c \"import json,sys; c=json.load(open(sys.argv[1])); print(c['theme'], len(c) > 2)\" '{}'",
        config.string()));
    EXPECT_EQ(saved, "velkin True\n") << qv::test::read_file_text(config);
  }
}

}  // namespace
