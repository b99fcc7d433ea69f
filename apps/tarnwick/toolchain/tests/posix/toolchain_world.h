#pragma once
// A machine of the toolchain searches' own for a test: the system drive
// re-rooted under a temporary folder, and every variable the searches read
// cleared (and restored afterwards), so that only what a test plants is found.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv-platform/environment.h"
#include "qv-platform/known_folders.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {

class ToolchainWorld {
 public:
  ToolchainWorld() {
    for (const char* name : {"ProgramFiles(x86)", "NX_LLVM", "NX_LLVM_BIN", "NX_TOOLCHAIN", "PATH"}) {
      saved_.emplace_back(name, qv::platform::env_text(name));
      qv::platform::set_env_text(name, std::nullopt);
    }
    std::filesystem::create_directories(drive());
    qv::platform::override_system_drive(drive());
  }
  ~ToolchainWorld() {
    qv::platform::override_system_drive(std::nullopt);
    for (auto& [name, value] : saved_) qv::platform::set_env_text(name, value);
  }
  ToolchainWorld(const ToolchainWorld&) = delete;
  ToolchainWorld& operator=(const ToolchainWorld&) = delete;

  std::filesystem::path root() const { return launcher_.root(); }
  // Stands for C:\ .
  std::filesystem::path drive() const { return launcher_.root() / "drive"; }
  std::filesystem::path program_files_x86() const { return drive() / "Program Files (x86)"; }
  std::filesystem::path program_files() const { return drive() / "Program Files"; }

  static void set(const char* name, const std::optional<std::string>& value) {
    qv::platform::set_env_text(name, value);
  }

 private:
  LauncherEnv launcher_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A small sh script that stands in for a tool; it uses shell built-ins only,
// so it runs whatever PATH a test sets.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  qv::test::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// A text as one single-quoted sh word.
inline std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace tarnwick::test
