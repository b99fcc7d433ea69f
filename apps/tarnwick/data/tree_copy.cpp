#include "tarnwick/data/tree_copy.h"

#include "qv-core/files.h"
#include "qv-platform/dir_links.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#endif

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// A source that is no file: refused by its kind, before a read could wait on it for good.
class NotAFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "not a file"; }
  std::string message(int kind) const override {
    switch (static_cast<NotAFile>(kind)) {
      case NotAFile::pipe: return "it is a named pipe (FIFO), not a file";
      case NotAFile::device: return "it is a device, not a file";
      case NotAFile::socket: return "it is a socket, not a file";
      case NotAFile::changed: return "it changed while it was copied";
      case NotAFile::other: break;
    }
    return "it is not a regular file";
  }
};

#if defined(__linux__)
std::error_code not_a_file(mode_t mode) {
  if (S_ISFIFO(mode)) return make_error_code(NotAFile::pipe);
  if (S_ISCHR(mode) || S_ISBLK(mode)) return make_error_code(NotAFile::device);
  if (S_ISSOCK(mode)) return make_error_code(NotAFile::socket);
  return make_error_code(NotAFile::other);
}
#endif

}  // namespace

const std::error_category& not_a_file_category() {
  static const NotAFileCategory category;
  return category;
}

std::error_code make_error_code(NotAFile kind) { return {static_cast<int>(kind), not_a_file_category()}; }

namespace {

#if defined(__linux__)
bool same_entry(const struct stat& st, const EntryIdentity& listed) {
  return static_cast<uint64_t>(st.st_dev) == listed.device && static_cast<uint64_t>(st.st_ino) == listed.inode;
}

// The bytes copied in the kernel (copy_file_range), where the standard
// library's copy goes through sendfile a block at a time; `to` is new.
// Opened without blocking: a FIFO or a device is refused by its kind, where a
// plain open would wait for a writer that never comes.
std::error_code copy_new_file(const fs::path& from, const fs::path& to, const EntryIdentity* listed) {
  const auto os_error = [] { return std::error_code(errno, std::generic_category()); };
  // The type is checked on what was opened: a name swapped after the listing cannot send the read elsewhere.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (listed ? O_NOFOLLOW : 0));
  if (in < 0) return listed && errno == ELOOP ? make_error_code(NotAFile::changed) : os_error();
  struct stat st {};
  const bool stated = ::fstat(in, &st) == 0;
  if (stated && listed && (!same_entry(st, *listed) || (listed->type == fs::file_type::regular) != S_ISREG(st.st_mode))) {
    ::close(in);
    return make_error_code(NotAFile::changed);
  }
  if (!stated || !S_ISREG(st.st_mode)) {
    const auto ec = stated ? not_a_file(st.st_mode) : os_error();
    ::close(in);
    return ec;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const auto ec = os_error();
    ::close(in);
    return ec;
  }
  std::error_code ec;
  bool in_kernel = true;
  for (off_t left = st.st_size, at = 0; left > 0 && !ec;) {
    ssize_t n;
    if (in_kernel) {
      n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    } else {
      // Through a buffer, still from the file opened above: a path opened again could be another file.
      char buffer[64 * 1024];
      n = ::pread(in, buffer, std::min<size_t>(sizeof buffer, static_cast<size_t>(left)), at);
      for (ssize_t put = 0; n > 0 && put < n;) {
        const ssize_t w = ::write(out, buffer + put, static_cast<size_t>(n - put));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          n = -1;
          break;
        }
        put += w;
      }
    }
    if (n > 0) {
      left -= n;
      at += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (in_kernel && n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      in_kernel = false;  // a file system that cannot: the rest goes through the buffer
    } else {
      ec = n < 0 ? os_error() : std::make_error_code(std::errc::io_error);  // 0: the file shrank under us
    }
  }
  ::close(in);
  if (::close(out) != 0 && !ec) ec = os_error();
  return ec;
}
#else
std::error_code copy_new_file(const fs::path& from, const fs::path& to, const EntryIdentity* listed) {
  std::error_code ec;
  if (listed) {
    // No identity to compare here: at least a link (a junction too) in the listed file's place is refused.
    EntryIdentity now;
    if ((ec = entry_identity(from, now))) return ec;
    if (now.type != listed->type) return make_error_code(NotAFile::changed);
  }
  const fs::file_status st = fs::status(from, ec);
  if (ec) return ec;
  if (st.type() != fs::file_type::regular)
    return make_error_code(st.type() == fs::file_type::character || st.type() == fs::file_type::block ? NotAFile::device
                           : st.type() == fs::file_type::fifo                                       ? NotAFile::pipe
                                                                                                    : NotAFile::other);
  fs::copy_file(from, to, ec);
  return ec;
}
#endif

}  // namespace

std::error_code entry_identity(const fs::path& path, EntryIdentity& out) {
#if defined(__linux__)
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.type = S_ISREG(st.st_mode) ? fs::file_type::regular : S_ISDIR(st.st_mode) ? fs::file_type::directory
           : S_ISLNK(st.st_mode) ? fs::file_type::symlink : fs::file_type::unknown;
  return {};
#else
  std::error_code ec;
  out.type = fs::symlink_status(path, ec).type();
  if (!ec && out.type == fs::file_type::directory && qv::platform::is_dir_link(path)) out.type = fs::file_type::symlink;
  return ec;
#endif
}

std::error_code copy_file_replacing(const fs::path& from, const fs::path& to, const EntryIdentity* listed) {
  // Named apart from `to`: a file name of 255 bytes has no room for a suffix.
  const fs::path tmp = qv::temporary_path_beside(to);
  std::error_code ec = copy_new_file(from, tmp, listed);
  if (!ec) fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return ec;
}

}  // namespace tarnwick
