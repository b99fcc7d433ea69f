#pragma once
// cmd.exe cuts its command lines at & | < > ^ ( ) % even inside quotes, so a
// build in a folder whose path holds one runs through a temporary link to it.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "qv-core/error.h"

namespace tarnwick {

// The first character of the path that cmd.exe would split at, if any.
std::optional<char32_t> cmd_special_char(const std::filesystem::path& path);

// The path a build uses for a folder: the folder itself, or a link to it in
// the temporary folder that lives as long as this value. Releasing the value
// removes the link entry only, never what it points to.
class CmdSafePath {
 public:
  explicit CmdSafePath(std::filesystem::path path, std::optional<std::filesystem::path> junction = std::nullopt)
      : path_(std::move(path)), junction_(std::move(junction)) {}
  CmdSafePath(CmdSafePath&& other) noexcept
      : path_(std::move(other.path_)), junction_(std::exchange(other.junction_, std::nullopt)) {}
  CmdSafePath& operator=(CmdSafePath&&) = delete;
  CmdSafePath(const CmdSafePath&) = delete;
  CmdSafePath& operator=(const CmdSafePath&) = delete;
  ~CmdSafePath();

  const std::filesystem::path& path() const { return path_; }
  const std::optional<std::filesystem::path>& junction() const { return junction_; }

 private:
  std::filesystem::path path_;
  std::optional<std::filesystem::path> junction_;
};

// The link's name for try `attempt` (0 to 3): "tarnwick-build-" and the FNV-1a
// 64 of the target's path lower-cased, then "-1" to "-3" for the retries.
std::string cmd_junction_name(const std::filesystem::path& target, int attempt);

// The folder itself when its path is clean, else a link to it; fails when
// no link could be made.
qv::Result<CmdSafePath> cmd_safe_path(const std::filesystem::path& folder);

}  // namespace tarnwick
