#pragma once
// Whether anything below a folder may have changed since the last look, so a
// listing of a large tree can be kept until it has. Linux: inotify, one watch
// per folder (folders reached through links included, each watched once);
// Windows: a change notification over the whole subtree.

#include <filesystem>
#include <memory>
#include <optional>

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

// A value read from a folder (a listing), kept until anything below the
// folder changes, `invalidate` is called, or another folder is asked for.
template <class T>
class WatchedFolderValue {
 public:
  template <class Read>
  const T& get(const std::filesystem::path& folder, Read&& read) {
    if (!value_ || folder.compare(folder_) != 0) {
      folder_ = folder;
      watch_ = FolderWatch(folder);
    }
    // The watch is asked before the folder is read, so a change made while it
    // is read shows at the next call.
    if (watch_.changed()) stale_ = true;
    if (stale_ || !value_) {
      stale_ = false;
      value_ = read(folder);
    }
    return *value_;
  }
  // Only marked: what the last `get` gave stays valid until the next one.
  void invalidate() { stale_ = true; }

 private:
  std::filesystem::path folder_;
  FolderWatch watch_;
  std::optional<T> value_;
  bool stale_ = false;
};

}  // namespace qv::platform
