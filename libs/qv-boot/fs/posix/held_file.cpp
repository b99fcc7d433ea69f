// The POSIX side of held_file.h: a walk of openat calls with O_NOFOLLOW from
// the mount's root, and pread/pwrite/ftruncate on the descriptor it ends in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "qv-boot/fs/held_file.h"

namespace qv::boot::fs {

namespace stdfs = std::filesystem;

namespace {

constexpr uint64_t kLargestOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Closes a folder descriptor at the end of a scope.
struct Folder {
  int fd = -1;
  Folder() = default;
  Folder(Folder&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Folder& operator=(Folder&&) = delete;
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }
};

// The error for a failed openat of `name` in `dir`: ELOOP when a link stands
// there, whatever the call said (O_DIRECTORY on a link may say ENOTDIR).
Error open_error(int dir, const char* name, int code) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return Error::os(ELOOP);
  return Error::os(code);
}

// The folder that holds the last of `parts`, walked from `root` (which may
// itself be a link, as the user named it) without following anything below it.
Result<Folder> open_parent(const stdfs::path& root, const PathParts& parts) {
  Folder at;
  at.fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at.fd < 0) return fail(Error::os(errno));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(at.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(open_error(at.fd, parts[i].c_str(), errno));
    ::close(std::exchange(at.fd, next));
  }
  return at;
}

Result<void> os_result(int rc) {
  if (rc != 0) return fail(Error::os(errno));
  return {};
}

}  // namespace

bool met_a_link(const Error& e) { return e.kind() == ErrorKind::Os && e.os_code() == ELOOP; }
bool is_not_found(const Error& e) {
  return e.kind() == ErrorKind::Os && (e.os_code() == ENOENT || e.os_code() == ENOTDIR);
}
bool is_already_there(const Error& e) { return e.kind() == ErrorKind::Os && e.os_code() == EEXIST; }

Result<HeldFile> HeldFile::open(const stdfs::path& root, const PathParts& parts, bool write) {
  if (parts.empty()) return fail(Error::os(ENOENT));  // the root is a folder
  const Folder parent = QV_TRY(open_parent(root, parts));
  // O_NONBLOCK: a FIFO planted under the name must not hold the run in open().
  const int flags = (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = ::openat(parent.fd, parts.back().c_str(), flags);
  if (fd < 0) {
    const int code = errno;
    if (code == EISDIR || code == ENXIO) return fail(Error::os(ENOENT));
    return fail(open_error(parent.fd, parts.back().c_str(), code));
  }
  HeldFile file;
  file.handle_ = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::os(errno));
  if (!S_ISREG(st.st_mode)) return fail(Error::os(ENOENT));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

Result<void> HeldFile::create(const stdfs::path& root, const PathParts& parts, uint64_t size) {
  if (parts.empty()) return fail(Error::os(EEXIST));
  if (size > kLargestOffset) return fail(Error::os(EFBIG));
  const Folder parent = QV_TRY(open_parent(root, parts));
  // O_EXCL never opens what stands there, a link (dangling or not) included.
  const int fd = ::openat(parent.fd, parts.back().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::os(errno));
  HeldFile file;
  file.handle_ = fd;
  return file.resize(size);
}

HeldFile::HeldFile(HeldFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}
HeldFile::~HeldFile() {
  if (handle_ >= 0) ::close(handle_);
}

Result<uint64_t> HeldFile::size() const {
  struct stat st;
  if (::fstat(handle_, &st) != 0) return fail(Error::os(errno));
  // Deleted from its folder: the guest sees the file gone, as without a held handle.
  if (st.st_nlink == 0) return fail(Error::os(ENOENT));
  return static_cast<uint64_t>(st.st_size);
}

Result<void> HeldFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    if (offset + done > kLargestOffset) return fail(Error::os(EINVAL));
    const ssize_t n = ::pread(handle_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::os(errno));
    if (n == 0) return fail("the file ended after {} of {} bytes", done, out.size());
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> HeldFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (offset > kLargestOffset || bytes.size() > kLargestOffset - offset) return fail(Error::os(EFBIG));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(handle_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::os(errno));
    if (n == 0) return fail(Error::os(ENOSPC));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> HeldFile::resize(uint64_t size) {
  if (size > kLargestOffset) return fail(Error::os(EFBIG));
  return os_result(::ftruncate(handle_, static_cast<off_t>(size)));
}

Result<void> create_folder_under(const stdfs::path& root, const PathParts& parts) {
  if (parts.empty()) return fail(Error::os(EEXIST));
  const Folder parent = QV_TRY(open_parent(root, parts));
  return os_result(::mkdirat(parent.fd, parts.back().c_str(), 0777));
}

Result<void> remove_file_under(const stdfs::path& root, const PathParts& parts) {
  if (parts.empty()) return fail(Error::os(ENOENT));
  const Folder parent = QV_TRY(open_parent(root, parts));
  struct stat st;
  if (::fstatat(parent.fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return fail(Error::os(ENOENT));
  return os_result(::unlinkat(parent.fd, parts.back().c_str(), 0));
}

}  // namespace qv::boot::fs
