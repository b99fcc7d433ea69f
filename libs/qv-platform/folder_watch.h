#pragma once
// Whether anything below a folder may have changed since the last look, so a
// listing of a large tree can be kept until it has. Linux: inotify, one watch
// per folder (folders reached through links included, each watched once);
// Windows: a change notification over the whole subtree.

#include <filesystem>
#include <memory>

namespace qv::platform {

class FolderWatch {
 public:
  FolderWatch();
  explicit FolderWatch(std::filesystem::path root);
  ~FolderWatch();
  FolderWatch(FolderWatch&&) noexcept;
  FolderWatch& operator=(FolderWatch&&) noexcept;

  const std::filesystem::path& root() const;

  // True on the first call and whenever something below the root may have
  // changed since the previous call: a file or folder made, removed, renamed,
  // written or given new times, at any depth, the root itself included. The
  // watch is set before the first true, so a caller that lists the tree after
  // a true misses nothing. While the root cannot be watched (it is missing,
  // or the system has no watches left) every call is true.
  bool changed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::platform
