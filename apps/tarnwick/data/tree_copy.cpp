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

#if defined(__linux__)
// The bytes copied in the kernel (copy_file_range), where the standard
// library's copy goes through sendfile a block at a time; `to` is new.
std::error_code copy_new_file(const fs::path& from, const fs::path& to) {
  const auto os_error = [] { return std::error_code(errno, std::generic_category()); };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error();
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const auto ec = os_error();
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
