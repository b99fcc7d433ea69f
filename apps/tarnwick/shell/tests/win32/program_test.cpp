// The Windows launcher run as a child with its output through pipes: a
// windowed program has no console, so its texts reach the caller only
// through the handles it was given. (Under wine a window would open on the
// user's display, so the window's failure without one is checked from the
// build machine: apps/tarnwick/main/windows_program_check.cmake.)

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnwick/toolchain/requirement_reports.h"

#include "qv-platform/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::platform::Stream;

struct ProgramRun {
  int code = -1;
  std::string out, err;  // lines joined with "\n"
};

// A copy of tarnwick.exe in {temp}/launcher, APPDATA at {temp}/appdata.
class LauncherCopy {
 public:
  LauncherCopy() {
    fs::create_directories(launcher());
    fs::copy_file(fs::path(QV_BINARY_DIR) / "apps/tarnwick/tarnwick.exe", launcher() / "tarnwick.exe");
  }
  fs::path launcher() const { return root_ / "launcher"; }
  fs::path appdata() const { return root_ / "appdata"; }

  ProgramRun run(std::vector<std::string> args) const {
    qv::platform::ProcessOptions o;
    o.argv = {(launcher() / "tarnwick.exe").string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.working_dir = root_.path();
    o.env = {qv::platform::EnvEdit::set("APPDATA", appdata().string()), qv::platform::EnvEdit::remove("QV_ENGINE")};
    auto p = qv::platform::Process::start(std::move(o));
    if (!p) {
      ADD_FAILURE() << p.error().text();
      return {};
    }
    std::vector<qv::platform::OutputLine> lines;
    std::optional<qv::platform::ExitStatus> status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!(status = p->wait_for(std::chrono::milliseconds(50)))) {
      for (auto& l : p->take_lines()) lines.push_back(std::move(l));
      if (std::chrono::steady_clock::now() > deadline) {
        p->stop();
        ADD_FAILURE() << "the launcher did not end";
        return {};
      }
    }
    for (auto& l : p->take_lines()) lines.push_back(std::move(l));
    ProgramRun r;
    r.code = status->code;
    for (const auto& l : lines) {
      std::string& s = l.stream == Stream::Stdout ? r.out : r.err;
      if (!s.empty()) s += '\n';
      s += l.text;
    }
    return r;
  }

 private:
  qv::test::TempDir root_;
};

// The requirements table as the run helper gives a program's output back.
std::string markdown_as_piped() {
  std::string text = tarnwick::requirements_markdown();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(WindowsProgram, SwitchTextsAndCodesReachThePipes) {
  LauncherCopy copy;
  fs::create_directories(copy.appdata() / "Tarnwick");  // not a first start
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--print-requirements", "--portable"}, 0, markdown_as_piped(), ""},
      {{"--import-save"}, 1, "", "import-save: name the save folder to import"},
      {{"--screenshot"}, 2, "", "screenshot: name the PNG file to write"},
      {{"--verify-log"}, 2, "",
       fmt::format("no log file: name one, or build the game once so a log exists in {}",
                   (copy.appdata() / "Tarnwick" / "logs").string())},
  };
  for (const auto& c : cases) {
    const ProgramRun r = copy.run(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.front();
    EXPECT_EQ(r.out, c.out) << c.args.front();
    EXPECT_EQ(r.err, c.err) << c.args.front();
  }
  const ProgramRun r = copy.run({"--verify-log", "missing.log"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("missing.log: ")) << r.err;
  const ProgramRun unpack = copy.run({"--unpack-romfs", "missing.nup"});
  EXPECT_EQ(unpack.code, 1);
  EXPECT_TRUE(unpack.err.starts_with("unpack-romfs: reading missing.nup: ")) << unpack.err;
  EXPECT_FALSE(fs::exists(copy.launcher() / "portable.txt"));
  // A fresh copy runs portable from its first start: its logs would be beside it.
  LauncherCopy fresh;
  const ProgramRun none = fresh.run({"--verify-log"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, fmt::format("no log file: name one, or build the game once so a log exists in {}",
                                  (fresh.launcher() / "data" / "logs").string()));
}

TEST(WindowsProgram, PortableInACopy) {
  LauncherCopy copy;  // no APPDATA\Tarnwick: a first start, portable before the switch runs
  const ProgramRun on = copy.run({"--portable"});
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(on.out, fmt::format("portable mode is on: {} (restart to use it)", (copy.launcher() / "data").string()));
  EXPECT_TRUE(fs::is_directory(copy.launcher() / "data"));
  EXPECT_TRUE(fs::is_regular_file(copy.launcher() / "portable.txt"));
  const ProgramRun off = copy.run({"--portable", "off"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "portable mode is off; the data folder is left in place");
  EXPECT_FALSE(fs::exists(copy.launcher() / "portable.txt"));
}

}  // namespace
