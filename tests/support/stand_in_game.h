#pragma once
// Driving the stand-in game (tests/support/stand_in_game.c): a copy under any
// name, its script, and the record it writes at its start.

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qv-platform/process.h"
#include "qv-platform/program_names.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

inline std::filesystem::path stand_in_game_binary() {
  return std::filesystem::path(QV_BINARY_DIR) / "tests" / "support" /
         qv::platform::program_file_name("stand_in_game");
}

// A copy of the stand-in named `name` in `folder`.
inline std::filesystem::path install_stand_in_game(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::create_directories(folder);
  const auto exe = folder / name;
  std::filesystem::copy_file(stand_in_game_binary(), exe, std::filesystem::copy_options::overwrite_existing);
  return exe;
}

// What the stand-in recorded at its start.
struct GameRecord {
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> sha256;  // file name -> hex, or "none"
};

inline std::optional<GameRecord> read_game_record(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  GameRecord r;
  std::istringstream in(read_file_text(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("arg ")) {
      r.args.push_back(line.substr(line.find(' ', 4) + 1));
    } else if (line.starts_with("cwd ")) {
      r.cwd = line.substr(4);
    } else if (line.starts_with("env ")) {
      const size_t eq = line.find('=', 4);
      if (eq != std::string::npos) r.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
    } else if (line.starts_with("sha256 ")) {
      const size_t blank = line.find(' ', 7);
      r.sha256[line.substr(7, blank - 7)] = line.substr(blank + 1);
    }
  }
  return r;
}

// Waits (at most `tries` times 10 ms) for a file to appear; whether it did.
inline bool wait_for_file(const std::filesystem::path& file, int tries = 1000) {
  for (int i = 0; i < tries; ++i) {
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts `exe` with the script `lines` (written beside it) in `cwd`.
inline qv::Result<qv::platform::Process> start_stand_in_game(const std::filesystem::path& exe,
                                                              const std::filesystem::path& cwd,
                                                              std::string_view lines) {
  const auto script = cwd / "stand-in-script.txt";
  write_file(script, lines);
  qv::platform::ProcessOptions o;
  o.argv = {exe.string()};
  o.working_dir = cwd;
  o.env = {qv::platform::EnvEdit::set("RAVK_STAND_IN_SCRIPT", script.string())};
  o.output = qv::platform::OutputMode::Inherit;
  return qv::platform::Process::start(std::move(o));
}

}  // namespace qv::test
