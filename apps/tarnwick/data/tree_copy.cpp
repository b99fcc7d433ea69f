#include "tarnwick/data/tree_copy.h"

#include "qv-core/files.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
// The bytes copied in the kernel (copy_file_range), where the standard
// library's copy goes through sendfile a block at a time; `to` is new.
// Opened without blocking: a FIFO or a device is refused by its kind, where a
// plain open would wait for a writer that never comes.
std::error_code copy_new_file(const fs::path& from, const fs::path& to) {
  const auto os_error = [] { return std::error_code(errno, std::generic_category()); };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return os_error();
  struct stat st {};
  const bool stated = ::fstat(in, &st) == 0;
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
  for (off_t left = st.st_size; left > 0 && !ec;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n > 0) {
      left -= n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      // A file system that cannot: the library's own copy does the rest from the start.
      ::close(in);
      ::close(out);
      fs::remove(to, ec);
      fs::copy_file(from, to, ec);
      return ec;
    } else {
      ec = n < 0 ? os_error() : std::make_error_code(std::errc::io_error);  // 0: the file shrank under us
    }
  }
  ::close(in);
  if (::close(out) != 0 && !ec) ec = os_error();
  return ec;
}
#else
std::error_code copy_new_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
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

std::error_code copy_file_replacing(const fs::path& from, const fs::path& to) {
  const fs::path tmp = qv::temporary_path(to);
  std::error_code ec = copy_new_file(from, tmp);
  if (!ec) fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return ec;
}

}  // namespace tarnwick
