#pragma once
// Running an outside tool for what it prints, within a time limit, and the
// small path and name helpers the toolchain searches share.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-platform/process.h"

namespace tarnwick {

// A probe that has not answered by then is stopped and counts as absent: a
// hung vswhere or clang-cl must not hold a scan (and every task after it) forever.
inline constexpr std::chrono::milliseconds kToolRunLimit = std::chrono::seconds(30);

struct ToolOutput {
  std::string out;  // standard output, lines joined with "\n", invalid UTF-8 replaced
  std::string err;  // standard error, the same way
};

// Starts argv (the program first) with standard input empty, both streams
// captured, our environment with `env` applied and our working folder. None
// when it cannot be started or has not finished within `limit` (its whole
// tree is then stopped). The exit status is not looked at.
std::optional<ToolOutput> run_tool(std::vector<std::string> argv, std::vector<qv::platform::EnvEdit> env = {},
                                   std::chrono::milliseconds limit = kToolRunLimit);

// The lines of a text: each ends at "\n", and a "\r" before it is dropped.
std::vector<std::string_view> text_lines(std::string_view text);

// The file name of program `stem` on this system ("clang-cl.exe" on Windows).
std::string tool_file_name(std::string_view stem);

// The folders of a search-path text (PATH's syntax on this system), in order;
// blank and relative pieces are left out, so a lookup never searches the
// working folder, and other pieces are kept exactly as written.
std::vector<std::filesystem::path> search_path_folders(std::string_view list);

// A path as UTF-8 text and back.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path text_path(std::string_view text);

// A regular file or a link that leads to one; a path that cannot be examined is absent.
bool is_existing_file(const std::filesystem::path& path);

}  // namespace tarnwick
