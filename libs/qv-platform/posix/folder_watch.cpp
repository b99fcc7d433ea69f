#include "qv-platform/folder_watch.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <set>

#if defined(__linux__)
#include <sys/inotify.h>
#endif

namespace qv::platform {

namespace fs = std::filesystem;

#if defined(__linux__)

namespace {

// Everything that changes what a listing of the tree or its files' sizes and
// times would show.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// `path` with every link resolved; empty when it cannot be.
std::string resolved(const fs::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out(real);
  std::free(real);
  return out;
}

bool is_below(const std::string& root, const std::string& path) {
  return !path.empty() && path.starts_with(root) &&
         (path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/');
}

// A folder to enter: a folder, or a link to one that stays below the watched
// root (resolved in `root`). A link out of it, to the disk's root say, would
// have the whole disk watched, and the walks of the tree do not follow it.
bool enters(const std::string& root, const fs::path& parent, const dirent& e) {
  if (e.d_type == DT_DIR) return true;
  if (e.d_type != DT_LNK && e.d_type != DT_UNKNOWN) return false;
  const fs::path path = parent / e.d_name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  if (!S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return is_below(root, resolved(path));
}

// Watches `folder` and every folder below it, links inside the root followed.
// A folder the kernel already watches (a link loop, a second way in) gives
// the same descriptor and is not entered again. False when the system
// refuses a watch for want of room; a folder gone or closed to us meanwhile
// is no failure: its going is an event on its parent.
bool watch_tree(int fd, const std::string& root, const fs::path& folder, std::set<int>& seen) {
  const int wd = ::inotify_add_watch(fd, folder.c_str(), kWatchMask);
  if (wd < 0) return errno != ENOSPC && errno != ENOMEM;
  if (!seen.insert(wd).second) return true;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return true;
  bool ok = true;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (enters(root, folder, *e) && !watch_tree(fd, root, folder / e->d_name, seen)) {
      ok = false;
      break;
    }
  }
  ::closedir(dir);
  return ok;
}

}  // namespace

struct FolderWatch::Impl {
  fs::path root;
  int fd = -1;
  bool armed = false;

  ~Impl() { disarm(); }

  void disarm() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    armed = false;
  }

  // A fresh descriptor drops every old watch at once; the new set covers the
  // tree as it is now.
  void arm() {
    disarm();
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    std::set<int> seen;
    struct stat st {};
    const std::string real = resolved(root);
    armed = ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !real.empty() && watch_tree(fd, real, root, seen);
    if (!armed) disarm();
  }

  // Reads what is queued: whether anything came, and whether the set of
  // watched folders may no longer match the tree (a folder made, removed or
  // moved, the queue overflowed, the root gone), which asks for a new set.
  std::pair<bool, bool> drain() {
    bool any = false, rewatch = false;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0 && errno != EAGAIN) rewatch = any = true;
        return {any, rewatch};
      }
      for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        any = true;
        constexpr uint32_t kTreeShape = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
        if ((e->mask & IN_ISDIR && e->mask & kTreeShape) ||
            e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))
          rewatch = true;
        at += ssize_t(sizeof(inotify_event)) + e->len;
      }
    }
  }
};

bool FolderWatch::changed() {
  Impl& w = *impl_;
  if (!w.armed) {
    w.arm();
    return true;
  }
  const auto [any, rewatch] = w.drain();
  if (rewatch) w.arm();
  return any;
}

#else

struct FolderWatch::Impl {
  fs::path root;
};

// No watch here: every look may have changed.
bool FolderWatch::changed() { return true; }

#endif

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}
FolderWatch::FolderWatch(fs::path root) : impl_(std::make_unique<Impl>()) { impl_->root = std::move(root); }
FolderWatch::~FolderWatch() = default;
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;

const fs::path& FolderWatch::root() const { return impl_->root; }

}  // namespace qv::platform
