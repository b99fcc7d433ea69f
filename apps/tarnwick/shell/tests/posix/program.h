#pragma once
// The launcher program itself, copied into a temporary folder and run as a
// child process with its output captured.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"

namespace tarnwick::test {

struct ProgramRun {
  int code = -1;
  std::string out, err;
};

class LauncherCopy {
 public:
  // A copy of the built program in {temp}/launcher, APPDATA at {temp}/appdata.
  LauncherCopy() {
    std::filesystem::create_directories(launcher());
    std::filesystem::copy_file(std::filesystem::path(QV_BINARY_DIR) / "apps/tarnwick/tarnwick", exe());
  }
  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path launcher() const { return root_ / "launcher"; }
  std::filesystem::path exe() const { return launcher() / "tarnwick"; }
  std::filesystem::path appdata() const { return root_ / "appdata"; }

  // Runs the copy with `args` (already quoted for the shell) in the temporary folder.
  ProgramRun run(const std::string& args, const std::string& env = "") const {
    const auto out = root_ / "stdout.txt", err = root_ / "stderr.txt";
    const std::string cmd =
        // The release check and the mod site ask a port where nothing listens, never the real hosts.
        fmt::format("cd '{}' && env APPDATA='{}' QV_ENGINE= QV_RELEASE_API=https://127.0.0.1:9 QV_MOD_SITE=127.0.0.1:9 "
                    "{} timeout 90 '{}' {} >'{}' 2>'{}'",
                    root().string(),
                    appdata().string(), env, exe().string(), args, out.string(), err.string());
    const int status = std::system(cmd.c_str());
    ProgramRun r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = qv::test::read_file_text(out);
    r.err = qv::test::read_file_text(err);
    return r;
  }

 private:
  qv::test::TempDir root_;
};

}  // namespace tarnwick::test
