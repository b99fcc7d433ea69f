#pragma once
// A launcher installed in a temporary folder: the executable's path and the
// environment point there for the life of the object.

#include <filesystem>
#include <optional>
#include <string>

#include "qv-platform/environment.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {

class LauncherEnv {
 public:
  LauncherEnv() {
    std::filesystem::create_directories(launcher());
    qv::platform::override_executable_path(launcher() / "tarnwick.exe");
    // HOME and XDG_CONFIG_HOME stand in for APPDATA on Linux: without them
    // only APPDATA names a per-user folder, and no test reaches the real one.
    for (const char* name : {"APPDATA", "QV_ENGINE", "XDG_CONFIG_HOME", "HOME", "XDG_RUNTIME_DIR", "QV_RELEASE_API", "QV_MOD_SITE"})
      saved_.emplace_back(name, qv::platform::env_text(name));
    set_appdata(root_ / "appdata");
    // The self-update's temporary folder is the test's, and its release check
    // asks a port where nothing listens instead of the real feed.
    std::filesystem::create_directories(runtime());
    qv::platform::set_env_text("XDG_RUNTIME_DIR", runtime().string());
    qv::platform::set_env_text("QV_RELEASE_API", std::string("https://127.0.0.1:9"));
    qv::platform::set_env_text("QV_MOD_SITE", std::string("127.0.0.1:9"));  // no test reaches the real site
    for (const char* name : {"QV_ENGINE", "XDG_CONFIG_HOME", "HOME"}) qv::platform::set_env_text(name, std::nullopt);
    std::filesystem::current_path(root_.path());
  }
  ~LauncherEnv() {
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
    qv::platform::override_executable_path(std::nullopt);
    for (auto& [name, value] : saved_) qv::platform::set_env_text(name, value);
  }
  LauncherEnv(const LauncherEnv&) = delete;
  LauncherEnv& operator=(const LauncherEnv&) = delete;

  std::filesystem::path root() const { return root_.path(); }
  std::filesystem::path launcher() const { return root_ / "launcher"; }
  std::filesystem::path appdata() const { return root_ / "appdata"; }
  std::filesystem::path per_user() const { return appdata() / "Tarnwick"; }
  std::filesystem::path runtime() const { return root_ / "runtime"; }
  void set_appdata(const std::optional<std::filesystem::path>& p) {
    qv::platform::set_env_text("APPDATA", p ? std::optional(p->string()) : std::nullopt);
  }

 private:
  qv::test::TempDir root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarnwick::test
