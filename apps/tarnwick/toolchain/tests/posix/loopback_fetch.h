#pragma once
// A launcher with an engine folder, tool-shaped archives made by python3's
// zipfile and tarfile, and a loopback HTTPS server (with a throwaway CA that
// curl trusts through CURL_CA_BUNDLE) serving them: the fetch of the carried
// tools runs for real, with real curl and bsdtar.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-platform/environment.h"
#include "qv-platform/process.h"
#include "tarnwick/toolchain/carried_tools.h"
#include "tests/support/launcher_env.h"

namespace tarnwick::test {

struct ServedFile {
  std::string sha256;
  uint64_t size = 0;
};

// One row with its texts kept here, so that a test can change any of them.
struct OwnedRow {
  std::string id, name, archive, url, sha256, exe, version;
  uint64_t size = 0;
  CarriedTool view() const { return {id, name, archive, url, sha256, exe, version, size}; }
};

struct Step {
  float fraction;
  std::string message;
};

class LoopbackFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = env_.root() / "served";
    engine_ = env_.launcher() / "engine" / "ravk-recomp";
    std::filesystem::create_directories(engine_ / "game-build");
    auto python = qv::platform::find_program("python3");
    ASSERT_TRUE(python) << python.error().text();
    python_ = python->string();
    make_archives({});
    start_server();
    saved_bundle_ = qv::platform::env_text("CURL_CA_BUNDLE");
    qv::platform::set_env_text("CURL_CA_BUNDLE", (env_.root() / "certs" / "ca.pem").string());
  }
  void TearDown() override {
    qv::platform::set_env_text("CURL_CA_BUNDLE", saved_bundle_);
    server_.reset();  // stops the server's whole tree
  }

  static std::string support(const char* script) {
    return (std::filesystem::path(QV_SOURCE_DIR) / "tests" / "support" / script).string();
  }

  // Runs tool_archives.py into the served folder and reads back what it made.
  void make_archives(const std::vector<std::string>& extra) {
    qv::platform::ProcessOptions o;
    o.argv = {python_, support("tool_archives.py"), served_.string()};
    for (const auto& a : extra) o.argv.push_back(a);
    auto done = qv::platform::run(o);
    ASSERT_TRUE(done && done->status.success()) << (done ? done->text(qv::platform::Stream::Stderr) : done.error().text());
    std::istringstream lines(done->text(qv::platform::Stream::Stdout));
    std::string name, digest;
    uint64_t size = 0;
    while (lines >> name >> digest >> size) files_[name] = {digest, size};
  }

  void start_server() {
    qv::platform::ProcessOptions o;
    o.argv = {python_, support("loopback_https.py"), "--root", served_.string(), "--certs",
              (env_.root() / "certs").string(), "--log", log_path().string()};
    auto started = qv::platform::Process::start(std::move(o));
    ASSERT_TRUE(started) << started.error().text();
    server_.emplace(std::move(*started));
    for (int ports = 0; ports < 2;) {
      auto line = server_->next_line(std::chrono::seconds(60));
      ASSERT_TRUE(line) << "the loopback server did not start";
      if (line->stream == qv::platform::Stream::Stderr) {
        ADD_FAILURE() << line->text;
        continue;
      }
      std::istringstream words(line->text);
      std::string scheme;
      int port = 0;
      words >> scheme >> port;
      (scheme == "https" ? https_port_ : http_port_) = port;
      ++ports;
    }
  }

  std::filesystem::path log_path() const { return env_.root() / "requests.log"; }
  std::filesystem::path tools() const { return engine_ / "tools"; }

  // "https GET /ninja.zip Tarnwick/0.1.40" lines, oldest first.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // A row for a served file; `path` is the part after the host ("/slow/llvm.tar.xz").
  OwnedRow& row(std::string id, std::string exe, std::string served, std::string path = {}) {
    OwnedRow r;
    r.id = id;
    r.name = "Tool " + id;
    r.archive = served;
    r.url = fmt::format("https://127.0.0.1:{}{}", https_port_, path.empty() ? "/" + served : path);
    const auto it = files_.find(served);
    if (it != files_.end()) {
      r.sha256 = it->second.sha256;
      r.size = it->second.size;
    }
    r.exe = std::move(exe);
    r.version = "1." + std::to_string(rows_.size());
    rows_.push_back(std::move(r));
    return rows_.back();
  }

  // Runs the fetch over the rows made so far, recording every progress call.
  qv::Result<void> fetch(ToolFetch options = {}) {
    steps_.clear();
    views_.clear();
    for (const auto& r : rows_) views_.push_back(r.view());
    options.rows = views_;
    return download_tools(options, [&](float f, std::string_view m) { steps_.push_back({f, std::string(m)}); });
  }

  // The names in a folder, sorted; empty when it does not exist.
  static std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  LauncherEnv env_;
  std::filesystem::path served_, engine_;
  std::string python_;
  std::map<std::string, ServedFile> files_;
  std::optional<qv::platform::Process> server_;
  std::optional<std::string> saved_bundle_;
  int https_port_ = 0, http_port_ = 0;
  std::deque<OwnedRow> rows_;  // stable addresses while rows are added
  std::vector<CarriedTool> views_;
  std::vector<Step> steps_;
};

}  // namespace tarnwick::test
