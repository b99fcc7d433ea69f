#pragma once
// Reading and removing trees deeper than a path may be long (PATH_MAX): each
// step is taken from the folder handle of the one before.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::test {

// The contents of `relative` ('/' separators) below `root`, or nullopt.
inline std::optional<std::string> read_below(const std::filesystem::path& root, std::string_view relative) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd >= 0) {
    const auto slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC | (slash == std::string_view::npos ? 0 : O_DIRECTORY));
    ::close(fd);
    fd = next;
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// rm walks by handles, so it removes trees of any depth.
inline void remove_deep(const std::filesystem::path& root) {
  const std::string command = "rm -rf -- '" + root.string() + "'";
  [[maybe_unused]] int rc = std::system(command.c_str());
}

}  // namespace qv::test
