// The POSIX side of files.h: descriptors, *at() calls relative to open
// folders, and fsync.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "qv-core/checked.h"
#include "qv-core/files.h"
#include "qv-core/files_native.h"

namespace qv {
namespace fs = std::filesystem;
using namespace detail;

uint64_t detail::own_pid() { return static_cast<uint64_t>(::getpid()); }

bool detail::process_runs(uint64_t pid) {
  if (pid == own_pid()) return true;
  // Never 0 or a negative number: kill() would signal a whole process group.
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool detail::is_exists_code(int code) { return code == EEXIST; }

namespace {

// Closes `fd` and reports whether that worked; the descriptor is gone either way.
bool close_checked(int fd) { return ::close(fd) == 0 || errno == EINTR; }

// Writes all of `data`; false with errno set on failure (ENOSPC when nothing is taken).
bool write_fully(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Flushes the folder of `path` so that a rename into it survives a crash; a
// failure here loses nothing already in place.
void sync_folder_of(const fs::path& path) {
  const fs::path folder = path.parent_path();
  const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

Result<void> detail::rename_over_durably(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::os(errno));
  sync_folder_of(to);
  return {};
}

Result<CreatedFile> create_exclusive_at(int dir_fd, const std::string& name, const fs::path& shown) {
  // O_EXCL with O_NOFOLLOW: a name that exists, a planted or dangling link included, is never opened.
  const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::os(errno));
  CreatedFile f;
  f.path_ = shown;
  f.handle_ = fd;
  return f;
}

Result<CreatedFile> create_exclusive(const fs::path& path) { return create_exclusive_at(AT_FDCWD, path.string(), path); }

Result<void> CreatedFile::write_all(std::span<const uint8_t> data) {
  if (!write_fully(handle_, data.data(), data.size())) return fail(Error::os(errno));
  return {};
}

Result<void> CreatedFile::sync() {
  if (::fsync(handle_) != 0) return fail(Error::os(errno));
  return {};
}

Result<void> CreatedFile::close() {
  if (!close_checked(std::exchange(handle_, -1))) return fail(Error::os(errno));
  return {};
}

Result<void> CreatedFile::rename_no_replace(const fs::path& to) {
  QV_TRY(qv::rename_no_replace(path_, to));
  path_ = to;
  return {};
}

Result<std::FILE*> CreatedFile::release_to_stdio() {
  std::FILE* f = ::fdopen(handle_, "wb");
  if (!f) return fail(Error::os(errno));
  handle_ = -1;
  return f;
}

Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // File systems without RENAME_NOREPLACE: link() refuses an existing target atomically too.
    // (Folders cannot be hard-linked; for them fall back to a checked rename.)
    struct stat st;
    if (::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
      }
      e = errno;
    } else if (::lstat(to.c_str(), &st) != 0 && ::rename(from.c_str(), to.c_str()) == 0) {
      return {};
    } else {
      e = EEXIST;
    }
  }
  return fail(Error::os(e).context("renaming {} to {}", from.string(), to.string()));
}

// ---------------------------------------------------------------- output trees

NewFile::NewFile(NewFile&& o) noexcept
    : path_(std::move(o.path_)),
      file_(std::move(o.file_)),
      name_(std::move(o.name_)),
      temp_name_(std::move(o.temp_name_)),
      folder_(std::move(o.folder_)),
      dir_fd_(std::exchange(o.dir_fd_, -1)) {}

OutputTree::OutputTree(OutputTree&& o) noexcept
    : root_(std::move(o.root_)),
      staged_folders_(std::move(o.staged_folders_)),
      staged_(std::move(o.staged_)),
      staged_parts_(std::move(o.staged_parts_)),
      staged_chain_(std::move(o.staged_chain_)),
      staged_devices_(std::move(o.staged_devices_)),
      root_fd_(std::exchange(o.root_fd_, -1)),
      current_fd_(std::exchange(o.current_fd_, -1)),
      levels_(std::move(o.levels_)),
      root_device_(o.root_device_),
      root_inode_(o.root_inode_) {}

void NewFile::discard() {
  if (file_.is_open()) {
    (void)file_.close();
    ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  }
  if (dir_fd_ >= 0) {
    ::close(dir_fd_);
    dir_fd_ = -1;
  }
}

namespace {

bool is_link_at(int dir_fd, const std::string& name) {
  struct stat st;
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result<void> NewFile::commit() {
  auto give_up = [&](Error e) {
    if (file_.is_open()) (void)file_.close();
    ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    return fail(std::move(e));
  };
  // Flushed before it is published: a crash never leaves a short file under the final name.
  if (auto r = file_.sync(); !r) return give_up(std::move(r.error()).context("writing {}", path_.string()));
  if (auto r = file_.close(); !r) return give_up(std::move(r.error()).context("writing {}", path_.string()));
  // rename never follows a link at the target, but would replace it: refuse
  // instead, so that the planted link is seen.
  if (is_link_at(dir_fd_, name_)) return give_up(Error(link_refusal(path_)));
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0)
    return give_up(Error::os(errno).context("creating {}", path_.string()));
  return {};
}

OutputTree::~OutputTree() {
  remove_staged(staged_);
  for (const auto& [device, fd] : staged_devices_) ::close(fd);
  if (current_fd_ >= 0 && current_fd_ != root_fd_) ::close(current_fd_);
  if (root_fd_ >= 0) ::close(root_fd_);
}

Result<OutputTree> OutputTree::open_existing(const fs::path& root) {
  OutputTree t;
  t.root_ = root;
  // The root is opened as the user named it, a link included.
  t.root_fd_ = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (t.root_fd_ < 0) return fail(Error::os(errno).context("opening {}", root.string()));
  struct stat st;
  if (::fstat(t.root_fd_, &st) != 0) return fail(Error::os(errno).context("opening {}", root.string()));
  t.root_device_ = st.st_dev;
  t.root_inode_ = st.st_ino;
  t.current_fd_ = t.root_fd_;
  return t;
}

// Moves the current folder from `levels_` to `parts`: up through ".." (each
// step checked to land on the folder it left from, so a folder moved away
// meanwhile is noticed), then down, creating what is missing and refusing
// links. The walk keeps one open folder, so a tree of any depth costs no more
// descriptors and no path longer than one name.
Result<void> OutputTree::enter(const std::vector<std::string>& parts) {
  size_t common = 0;
  while (common < levels_.size() && common < parts.size() && levels_[common].name == parts[common]) ++common;
  auto shown = [&](size_t depth) {
    fs::path at = root_;
    for (size_t i = 0; i < depth && i < parts.size(); ++i) at /= parts[i];
    return at;
  };
  auto set_current = [&](int fd) {
    if (current_fd_ != root_fd_) ::close(current_fd_);
    current_fd_ = fd;
  };
  const size_t up = levels_.size() - common;
  if (up > common) {
    set_current(root_fd_);
    levels_.clear();
  }
  while (levels_.size() > common) {
    int fd = ::openat(current_fd_, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      fs::path at = root_;
      for (const auto& l : levels_) at /= l.name;
      return fail(Error::os(errno).context("opening {}", (at / "..").string()));
    }
    levels_.pop_back();
    struct stat st;
    const uint64_t want_dev = levels_.empty() ? root_device_ : levels_.back().device;
    const uint64_t want_ino = levels_.empty() ? root_inode_ : levels_.back().inode;
    if (::fstat(fd, &st) != 0 || st.st_dev != want_dev || st.st_ino != want_ino) {
      ::close(fd);
      set_current(root_fd_);
      levels_.clear();
      return fail("{} was moved while files were written into it", shown(common).string());
    }
    set_current(fd);
  }
  for (size_t i = levels_.size(); i < parts.size(); ++i) {
    const std::string& name = parts[i];
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
      fd = ::openat(current_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 || errno != ENOENT) break;
      if (::mkdirat(current_fd_, name.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(Error::os(errno).context("creating {}", shown(i + 1).string()));
    }
    if (fd < 0) {
      const int e = errno;
      if (is_link_at(current_fd_, name)) return fail(Error(link_refusal(shown(i + 1))));
      return fail(Error::os(e).context("creating {}", shown(i + 1).string()));
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return fail(Error::os(e).context("opening {}", shown(i + 1).string()));
    }
    set_current(fd);
    levels_.push_back({name, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  }
  return {};
}

Result<NewFile> OutputTree::create_file(std::string_view relative) {
  auto parts = pieces_of(relative);
  if (parts.empty()) return fail("creating {}: no file name", (root_ / fs::path(std::string(relative))).string());
  NewFile f;
  f.name_ = parts.back();
  parts.pop_back();
  QV_TRY(enter(parts));
  f.path_ = root_;
  for (const auto& p : parts) f.path_ /= p;
  f.path_ /= f.name_;
  f.folder_ = parts;
  if (is_link_at(current_fd_, f.name_)) return fail(Error(link_refusal(f.path_)));
  f.dir_fd_ = ::fcntl(current_fd_, F_DUPFD_CLOEXEC, 0);
  if (f.dir_fd_ < 0) return fail(Error::os(errno).context("creating {}", f.path_.string()));
  for (int attempt = 0;; ++attempt) {
    // A short name of its own: the final name may already be as long as a name can be.
    f.temp_name_ = temporary_path(".unpack").string();
    auto made = create_exclusive_at(f.dir_fd_, f.temp_name_, f.path_.parent_path() / f.temp_name_);
    if (made) {
      f.file_ = std::move(*made);
      return f;
    }
    if (!already_exists(made.error()) || attempt == 99)
      return fail(std::move(made.error()).context("creating {}", f.path_.string()));
  }
}

Result<void> OutputTree::stage(NewFile&& file) {
  NewFile f(std::move(file));
  struct stat st;
  if (::fstat(f.dir_fd_, &st) != 0) return fail(Error::os(errno).context("writing {}", f.path_.string()));
#if defined(__linux__)
  // Its write-back starts now, so that publish's flush finds little left to wait for.
  ::sync_file_range(f.file_.native_handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  // Until publish, the file stands under its temporary name only.
  if (auto r = f.file_.close(); !r) {
    ::unlinkat(f.dir_fd_, f.temp_name_.c_str(), 0);
    return fail(std::move(r.error()).context("writing {}", f.path_.string()));
  }
  const auto device = static_cast<uint64_t>(st.st_dev);
  const bool known = std::any_of(staged_devices_.begin(), staged_devices_.end(),
                                 [&](const auto& d) { return d.first == device; });
  if (!known) staged_devices_.emplace_back(device, std::exchange(f.dir_fd_, -1));
  // Files come folder by folder: only the part that differs from the last file's folder is new.
  size_t common = 0;
  while (common < staged_parts_.size() && common < f.folder_.size() && staged_parts_[common] == f.folder_[common])
    ++common;
  staged_parts_.resize(common);
  staged_chain_.resize(common);
  for (size_t i = common; i < f.folder_.size(); ++i) {
    staged_folders_.push_back({staged_chain_.empty() ? kRootFolder : staged_chain_.back(), f.folder_[i]});
    staged_chain_.push_back(static_cast<uint32_t>(staged_folders_.size() - 1));
    staged_parts_.push_back(std::move(f.folder_[i]));
  }
  staged_.push_back({staged_chain_.empty() ? kRootFolder : staged_chain_.back(), std::move(f.temp_name_),
                     std::move(f.name_)});
  return {};
}

namespace {

// Everything written to the file system of `fd` reaches the disk.
bool sync_file_system(int fd) {
#if defined(__linux__)
  return ::syncfs(fd) == 0;
#else
  (void)fd;
  ::sync();
  return true;
#endif
}

}  // namespace

Result<void> OutputTree::enter_staged(const Staged& staged, std::vector<std::string>& parts,
                                      std::vector<uint32_t>& chain) {
  std::vector<uint32_t> wanted;
  for (uint32_t at = staged.folder; at != kRootFolder; at = staged_folders_[at].parent) wanted.push_back(at);
  std::reverse(wanted.begin(), wanted.end());
  size_t common = 0;
  while (common < chain.size() && common < wanted.size() && chain[common] == wanted[common]) ++common;
  parts.resize(common);
  for (size_t i = common; i < wanted.size(); ++i) parts.push_back(staged_folders_[wanted[i]].name);
  chain = std::move(wanted);
  return enter(parts);
}

void OutputTree::remove_staged(std::span<const Staged> staged) {
  std::vector<std::string> parts;
  std::vector<uint32_t> chain;
  for (const Staged& s : staged)
    if (enter_staged(s, parts, chain)) ::unlinkat(current_fd_, s.temp_name.c_str(), 0);
}

Result<void> OutputTree::publish() {
  const std::vector<Staged> staged = std::exchange(staged_, {});
  std::vector<std::pair<uint64_t, int>> devices = std::exchange(staged_devices_, {});
  size_t renamed = 0;
  auto finish = [&](Result<void> r) {
    remove_staged(std::span(staged).subspan(renamed));
    for (const auto& [device, fd] : devices) ::close(fd);
    staged_folders_.clear();
    staged_parts_.clear();
    staged_chain_.clear();
    return r;
  };
  auto sync_all = [&]() -> Result<void> {
    for (const auto& [device, fd] : devices)
      if (!sync_file_system(fd)) return fail(Error::os(errno).context("writing below {}", root_.string()));
    return {};
  };
  // The data first, all together: a crash after a rename never finds a short file under it.
  if (auto r = sync_all(); !r) return finish(std::move(r));
  std::vector<std::string> parts;
  std::vector<uint32_t> chain;
  const auto shown = [&](const Staged& s) {
    fs::path at = root_;
    for (const auto& p : parts) at /= p;
    return (at / s.name).string();
  };
  for (; renamed < staged.size(); ++renamed) {
    const Staged& s = staged[renamed];
    if (auto r = enter_staged(s, parts, chain); !r) return finish(std::move(r));
    // rename never follows a link at the target, but would replace it: refuse instead.
    if (is_link_at(current_fd_, s.name)) return finish(fail(Error(link_refusal(shown(s)))));
    if (::renameat(current_fd_, s.temp_name.c_str(), current_fd_, s.name.c_str()) != 0)
      return finish(fail(Error::os(errno).context("creating {}", shown(s))));
  }
  return finish(sync_all());
}

Result<uint64_t> detail::copy_in_kernel(const File& source, uint64_t offset, uint64_t size, NewFile& out) {
  uint64_t copied = 0;
#if defined(__linux__)
  // In-kernel copy first: no trip through user memory. Falls back to the
  // buffer where the file systems cannot do it.
  while (copied < size) {
    auto at = checked_add(offset, copied);
    if (!at || *at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) break;
    off_t in_off = static_cast<off_t>(*at);
    const size_t want = static_cast<size_t>(next_piece(*at, size - copied));
    ssize_t got = ::copy_file_range(source.native_handle(), &in_off, out.native_handle(), nullptr, want, 0);
    if (got > 0) {
      copied += static_cast<uint64_t>(got);
      continue;
    }
    if (got == 0) break;  // end of the package; the buffer loop below confirms it
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EPERM ||
        errno == ETXTBSY || errno == EBADF)
      break;  // not supported here: copy through the buffer
    if (errno == EPIPE) return fail("the package ended after {} of {} bytes", copied, size);
    return fail(Error::os(errno));
  }
#else
  (void)source, (void)offset, (void)size, (void)out;
#endif
  return copied;
}

std::error_code detail::file_size_and_time(const fs::path& path, uint64_t& size, fs::file_time_type& write_time) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {errno, std::system_category()};
  size = uint64_t(st.st_size);
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  write_time = std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since));
  return {};
}

std::optional<std::pair<uint64_t, uint64_t>> detail::folder_identity(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool detail::is_reparse_point(const fs::path&) { return false; }

namespace {

// The names in the open folder `fd`, "." and ".." left out.
Result<std::vector<std::string>> names_in(int fd) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(Error::os(errno));
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    const int e = errno;
    ::close(own);
    return fail(Error::os(e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return fail(Error::os(e));
  return names;
}

}  // namespace

// One open folder at a time, each step taken from the handle of the one
// before and back up through ".." (checked to land where it came from): no
// path longer than one name is ever used, so a tree of any depth goes, and a
// link met anywhere is unlinked, never entered.
Result<void> remove_tree(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};  // nothing stands there: below a file is missing too
    // Anything else that stops us looking (a folder we may not read) is a failure, not "already gone".
    return fail(Error::os(errno).context("removing {}", path.string()));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::os(errno).context("removing {}", path.string()));
    return {};
  }
  struct Level {
    std::string name;  // in the folder above
    uint64_t device = 0, inode = 0;
    std::vector<std::string> folders;  // still to remove
    bool listed = false;
  };
  std::vector<Level> levels;
  auto shown = [&](std::string_view last = {}) {
    fs::path at = path;
    for (size_t i = 1; i < levels.size(); ++i) at /= levels[i].name;
    if (!last.empty()) at /= std::string(last);
    return at.string();
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return fail(Error::os(e).context("removing {}", path.string()));
  }
  levels.push_back({"", uint64_t(st.st_dev), uint64_t(st.st_ino), {}, false});
  auto give_up = [&](Error e) {
    ::close(fd);
    return fail(std::move(e));
  };
  while (true) {
    Level& level = levels.back();
    if (!level.listed) {
      auto names = names_in(fd);
      if (!names) return give_up(std::move(names.error()).context("listing {}", shown()));
      for (const std::string& name : *names) {
        struct stat entry;
        if (::fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return give_up(Error::os(errno).context("removing {}", shown(name)));
        }
        if (S_ISDIR(entry.st_mode)) {
          level.folders.push_back(name);
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
          return give_up(Error::os(errno).context("removing {}", shown(name)));
        }
      }
      level.listed = true;
    }
    if (!level.folders.empty()) {
      const std::string name = std::move(level.folders.back());
      level.folders.pop_back();
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno == ENOENT) continue;
        // Swapped for a link or a file since the listing: that goes, unfollowed.
        if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(fd, name.c_str(), 0) == 0) continue;
        return give_up(Error::os(errno).context("removing {}", shown(name)));
      }
      if (::fstat(child, &st) != 0) {
        const int e = errno;
        ::close(child);
        return give_up(Error::os(e).context("removing {}", shown(name)));
      }
      ::close(fd);
      fd = child;
      levels.push_back({name, uint64_t(st.st_dev), uint64_t(st.st_ino), {}, false});
      continue;
    }
    if (levels.size() == 1) break;
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const Level& above = levels[levels.size() - 2];
    if (parent < 0 || ::fstat(parent, &st) != 0 || uint64_t(st.st_dev) != above.device ||
        uint64_t(st.st_ino) != above.inode) {
      if (parent >= 0) ::close(parent);
      return give_up(Error(fmt::format("{} was moved while it was being removed", shown())));
    }
    ::close(fd);
    fd = parent;
    const std::string name = std::move(levels.back().name);
    levels.pop_back();
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return give_up(Error::os(errno).context("removing {}", shown(name)));
  }
  ::close(fd);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(Error::os(errno).context("removing {}", path.string()));
  return {};
}

}  // namespace qv
