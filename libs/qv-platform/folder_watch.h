#pragma once
// Whether anything below a folder may have changed since the last look, so a
// listing of a large tree can be kept until it has. Linux: inotify, one watch
// per folder (folders reached through links that stay below the root
// included, each watched once; a link out of the root is not followed);
// Windows: a change notification over the whole subtree.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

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

// A fingerprint of what a listing below `root` shows: the names, types,
// sizes and write times of everything below it down to `depth` levels,
// links not followed, at most `max_entries` entries (a bigger tree gives the
// fingerprint of its first ones). It catches what a watch may miss: a
// system may lose or delay a notification (under Wine with its server busy,
// a write deep below a watch just set went untold for seconds).
uint64_t tree_signature(const std::filesystem::path& root, size_t depth = SIZE_MAX, uint64_t max_entries = 100'000);

// How often a kept value's signature is taken again: often enough that a
// change the watch missed shows within a second, rarely enough that a walk
// of the tree costs little.
inline constexpr std::chrono::milliseconds kSignatureInterval{1000};

// A value read from a folder (a listing), kept until anything below the
// folder changes, `invalidate` is called, or another folder is asked for. A
// change is seen through the watch, or, for what the watch missed, through
// the folder's signature, taken again at most once per kSignatureInterval.
template <class T, class Watch = FolderWatch, class Clock = std::chrono::steady_clock>
class WatchedFolderValue {
 public:
  template <class Read, class Sign>
  const T& get(const std::filesystem::path& folder, Read&& read, Sign&& sign) {
    if (!value_ || folder.compare(folder_) != 0) {
      folder_ = folder;
      watch_ = Watch(folder);
      value_.reset();
    }
    // The watch is asked, and the signature taken, before the folder is read,
    // so a change made while it is read shows at the next call. A folder
    // still missing, as at the last read, has nothing new to read (the watch
    // of a missing folder always says changed); once it is made, the watch
    // set on it says so.
    std::error_code ec;
    const bool missing = !std::filesystem::is_directory(folder, ec);
    if (watch_.changed() && !(missing && missing_at_read_)) stale_ = true;
    const auto now = Clock::now();
    bool signed_now = false;
    if (value_ && !stale_ && now >= next_signature_) {
      const uint64_t s = sign(folder);
      signed_now = true;
      stale_ = s != signature_;
      signature_ = s;
      next_signature_ = now + kSignatureInterval;
    }
    if (stale_ || !value_) {
      if (!signed_now) signature_ = sign(folder);
      next_signature_ = now + kSignatureInterval;
      stale_ = false;
      missing_at_read_ = missing;
      value_ = read(folder);
    }
    return *value_;
  }
  template <class Read>
  const T& get(const std::filesystem::path& folder, Read&& read) {
    return get(folder, std::forward<Read>(read), [](const std::filesystem::path& f) { return tree_signature(f); });
  }
  // Only marked: what the last `get` gave stays valid until the next one.
  void invalidate() { stale_ = true; }

 private:
  std::filesystem::path folder_;
  Watch watch_;
  std::optional<T> value_;
  bool stale_ = false;
  bool missing_at_read_ = false;
  uint64_t signature_ = 0;
  typename Clock::time_point next_signature_{};
};

}  // namespace qv::platform
