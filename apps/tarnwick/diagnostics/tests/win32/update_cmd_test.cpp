// The command script of the self-update run by the system's cmd over two
// stand-in programs: the staged one is moved over the launcher's place and
// started from there, and the script removes itself.

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qv-platform/process.h"
#include "tarnwick/diagnostics/update_script.h"
#include "tests/support/stand_ins.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// The stand-in with a trailer after its image, which the loader ignores: two
// programs that run alike and tell apart by their last bytes.
void stub_with_trailer(const fs::path& at, std::string_view trailer) {
  fs::copy_file(QV_TOOL_STAND_IN, at, fs::copy_options::overwrite_existing);
  std::ofstream(at, std::ios::binary | std::ios::app) << trailer;
}

std::string last_bytes(const fs::path& p, size_t n) {
  const std::string text = qv::test::read_file_text(p);
  return text.size() < n ? text : text.substr(text.size() - n);
}

TEST(UpdateCmd, TheSystemsCmdMovesTheStagedLauncherAndStartsIt) {
  qv::test::TempDir dir;
  const fs::path folder = dir.path() / "Tarnwick & Co";
  fs::create_directories(folder / "data" / "logs");
  const UpdateScriptPaths paths{folder / "Tarnwick.exe.new", folder / "Tarnwick.exe",
                                folder / "data" / "logs" / "update.log", folder / "data" / "update-failed.txt"};
  stub_with_trailer(paths.target, "OLD-LAUNCHER");
  stub_with_trailer(paths.staged, "NEW-LAUNCHER");
  std::ofstream(*paths.failure_note) << "left by an earlier update";
  const auto script = update_cmd_script(paths);
  ASSERT_TRUE(script) << script.error().text();
  const fs::path cmd_file = dir.path() / "tarnwick-update-1.cmd";
  std::ofstream(cmd_file, std::ios::binary) << *script;

  // Started as the update starts it: what the script starts outlives it, so
  // the script's process is let go rather than stopped with its tree.
  qv::platform::ProcessOptions o;
  o.argv = {"cmd", "/c", cmd_file.string()};
  auto started = qv::platform::Process::start(std::move(o));
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(started->wait().success());
  started->release();

  EXPECT_FALSE(fs::exists(paths.staged)) << "moved";
  EXPECT_EQ(last_bytes(paths.target, 12), "NEW-LAUNCHER");
  EXPECT_FALSE(fs::exists(*paths.failure_note)) << "the old note goes once the move worked";
  EXPECT_FALSE(fs::exists(cmd_file)) << "the script removes itself";
  // Started without waiting: its record arrives a moment later.
  std::vector<qv::test::StandInRun> runs;
  for (int i = 0; i < 500 && (runs = qv::test::stand_in_runs(folder)).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "Tarnwick");
}

}  // namespace
