/*
 * Gives bounds-checked access to bytes in memory and to regular files on disk. The in-memory half
 * checks each range before handing out a view, and the reader's position moves only once that
 * check has passed. The file half has a Windows and a POSIX body for opening and for the two raw
 * positioned reads, while the helpers at the end are shared and built on them. Opening records the
 * file's size once, and the exact, whole-file, head and tail reads take their ranges from that
 * recorded size, not from the file's present length. A File owns its handle, and a move hands that
 * ownership on.
 */
#include "qv-core/bytes.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv {

// The returned span points into `data` and copies nothing, so the underlying bytes must outlive
// it. With 16 bytes, offset 12 and size 4 pass because 16 - 12 = 4, while size 5 fails. Size 0 at
// offset 16 passes and gives an empty span.
Result<ByteSpan> sub_span(ByteSpan data, uint64_t offset, uint64_t size) {
  if (!range_fits(offset, size, data.size()))
    return fail("reading {} bytes at {:#x} runs past the end of {} bytes", size, offset, data.size());
  return data.subspan(offset, size);
}

// The result is a view into `data`, not a copy. The bytes 'a', 'b', 0, 'c' give "ab". The length
// test comes before the byte test, so an empty span is never dereferenced and a missing NUL cannot
// run the scan past the end.
std::string_view c_string(ByteSpan data) {
  const auto* begin = reinterpret_cast<const char*>(data.data());
  size_t n = 0;
  while (n < data.size() && begin[n] != '\0') ++n;
  return {begin, n};
}

// A failed range check returns before `pos_` changes, so a caller can try a shorter read from the
// same place. The span aliases the reader's data.
Result<ByteSpan> ByteReader::bytes(uint64_t n) {
  auto s = QV_TRY(sub_span(data_, pos_, n));
  pos_ += n;
  return s;
}

// The sub-span is made only for its range check and then dropped.
Result<void> ByteReader::skip(uint64_t n) {
  QV_TRY(sub_span(data_, pos_, n));
  pos_ += n;
  return {};
}

// The end itself is a valid position: in 16 bytes, seeking to 16 works and leaves nothing
// remaining, while 17 fails and keeps the old position.
Result<void> ByteReader::seek(uint64_t pos) {
  if (pos > data_.size()) return fail("seeking to {:#x} past the end of {} bytes", pos, data_.size());
  pos_ = pos;
  return {};
}

// Taking the handle and leaving kNoHandle behind keeps one owner per handle; otherwise both
// destructors would close it.
File::File(File&& other) noexcept
    : path_(std::move(other.path_)), size_(other.size_), handle_(std::exchange(other.handle_, kNoHandle)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the handle and destroy the path that the next line
  // moves from.
  if (this != &other) {
    // Destroying first closes the handle this object held, then the move constructor rebuilds it
    // in the same storage.
    this->~File();
    new (this) File(std::move(other));
  }
  return *this;
}

namespace {

// The pieces of `relative` to take one by one below `root`: "." pieces
// dropped, and nothing that could leave it.
Result<std::vector<std::filesystem::path>> detail_pieces_below(const std::filesystem::path& root,
                                                               const std::filesystem::path& relative) {
  std::vector<std::filesystem::path> pieces;
  const auto outside = [&] {
    return fail("{} is not below {}", (root / relative).string(), root.string());
  };
  // Joining an absolute path with operator/ would replace `root` altogether. The root-name test
  // also catches a drive-relative Windows path such as "C:x", which has no root directory.
  if (relative.has_root_name() || relative.has_root_directory()) return outside();
  for (const auto& piece : relative) {
    // Iterating a path with a trailing separator yields an empty last piece, so "a/./b/" comes out
    // as "a", "b".
    if (piece.empty() || piece == ".") continue;
    // Any ".." is refused, even in "a/../b", which by its text alone would stay below the root.
    if (piece == "..") return outside();
    pieces.push_back(piece);
  }
  // An empty path or a lone "." would name the root itself, which is not below it.
  if (pieces.empty()) return outside();
  return pieces;
}

}  // namespace

#if defined(_WIN32)

File::~File() {
  if (handle_) CloseHandle(handle_);
}

Result<File> File::open(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return fail(Error::os(static_cast<int>(GetLastError())).context("opening {}", path.string()));
  // A pipe or a device in the file's place would block or never end.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return fail(Error::format("{} is a pipe or a device, not a regular file", path.string())
                    .context("opening {}", path.string()));
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h, &size)) {
    // The error code is captured before CloseHandle, which may overwrite the thread's last error.
    auto err = Error::os(static_cast<int>(GetLastError()));
    CloseHandle(h);
    return fail(std::move(err).context("opening {}", path.string()));
  }
  File f;
  f.path_ = path;
  f.size_ = static_cast<uint64_t>(size.QuadPart);
  f.handle_ = h;
  return f;
}

Result<File> File::open_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
  const std::filesystem::path full = root / relative;
  const auto pieces = QV_TRY(detail_pieces_below(root, relative));
  // No handle-relative opens here: each folder between is checked by path for
  // a reparse point (a link or a junction) before the next piece is taken, and
  // the file is opened as itself, never what a reparse point names.
  std::filesystem::path at = root;
  // The last piece is left out because it is checked through its own handle further down. For
  // "a/b/c" this looks at root/a and root/a/b.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    at /= pieces[i];
    const DWORD attrs = GetFileAttributesW(at.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES)
      return fail(Error::os(static_cast<int>(GetLastError())).context("opening {}", full.string()));
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT)
      return fail(Error::format("{} is a link, not followed", at.string()).context("opening {}", full.string()));
  }
  HANDLE h = CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return fail(Error::os(static_cast<int>(GetLastError())).context("opening {}", full.string()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    auto err = Error::os(static_cast<int>(GetLastError()));
    CloseHandle(h);
    return fail(std::move(err).context("opening {}", full.string()));
  }
  // The attributes come from the open handle, so they describe the very object that would be read.
  // FILE_FLAG_OPEN_REPARSE_POINT is what makes a link show up here instead of its target.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    CloseHandle(h);
    return fail(Error::format("{} is a link, not followed", full.string()).context("opening {}", full.string()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return fail(Error::format("{} is a pipe, a device or a folder, not a regular file", full.string())
                    .context("opening {}", full.string()));
  }
  File f;
  f.path_ = full;
  // The size arrives as two 32-bit halves: high 1 and low 5 give 4294967301. The cast must come
  // before the shift, as shifting a 32-bit value by 32 is undefined.
  f.size_ = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  f.handle_ = h;
  return f;
}

Result<size_t> File::read_some(uint64_t offset, std::span<uint8_t> out) const {
  OVERLAPPED ov = {};
  // The 64-bit offset is split in two: 0x100000010 becomes high 1, low 0x10.
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  // ReadFile takes a 32-bit count. Uncapped, a 4 GiB buffer would be cast to 0 and the empty read
  // would look like the end of the file.
  DWORD want = static_cast<DWORD>(std::min<size_t>(out.size(), 1u << 30));
  if (!ReadFile(handle_, out.data(), want, &got, &ov)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return 0;
    return fail(Error::os(static_cast<int>(e)));
  }
  return static_cast<size_t>(got);
}

Result<void> File::read_into(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  // One ReadFile may deliver less than asked, so the loop goes on from `done` until the buffer is
  // full. An empty `out` succeeds without a read.
  while (done < out.size()) {
    OVERLAPPED ov = {};
    uint64_t at = offset + done;
    ov.Offset = static_cast<DWORD>(at);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle_, out.data() + done, want, &got, &ov)) {
      DWORD e = GetLastError();
      if (e == ERROR_HANDLE_EOF) return fail(short_read_error(offset, out.size(), size_));
      return fail(Error::os(static_cast<int>(e)));
    }
    if (got == 0) return fail(short_read_error(offset, out.size(), size_));
    done += got;
  }
  return {};
}

#else

File::~File() {
  // Descriptor 0 is valid, so the test is against negative values, not against zero.
  if (handle_ >= 0) ::close(handle_);
}

namespace {

// What every open checks on the descriptor it got (opened with O_NONBLOCK):
// a regular file, then reads that block again. Closes `fd` on failure.
Result<uint64_t> check_opened(int fd, const std::filesystem::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    auto err = Error::os(errno);
    ::close(fd);
    return fail(std::move(err).context("opening {}", path.string()));
  }
  // Opening a folder read-only succeeds on POSIX, so it has to be turned into an error here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(Error::os(EISDIR).context("opening {}", path.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode)                        ? "a FIFO"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                                                                    : "a special file";
    ::close(fd);
    return fail(Error::format("{} is {}, not a regular file", path.string(), kind).context("opening {}", path.string()));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return static_cast<uint64_t>(st.st_size);
}

bool is_link_at(int dir_fd, const char* name) {
  struct stat st;
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result<File> File::open(const std::filesystem::path& path) {
  // O_NONBLOCK so that a FIFO in the file's place cannot hold the open until a
  // writer comes; it is refused below and means nothing for a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::os(errno).context("opening {}", path.string()));
  // No close is needed when this fails, since check_opened has already closed the descriptor.
  const uint64_t size = QV_TRY(check_opened(fd, path));
  File f;
  f.path_ = path;
  f.size_ = size;
  f.handle_ = fd;
  return f;
}

Result<File> File::open_below(const std::filesystem::path& root, const std::filesystem::path& relative) {
  const std::filesystem::path full = root / relative;
  const auto pieces = QV_TRY(detail_pieces_below(root, relative));
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(Error::os(errno).context("opening {}", root.string()));
  std::filesystem::path at = root;
  // `dir` holds the one open descriptor of the walk. Each piece is opened relative to it, then it
  // is closed and replaced, so after the last piece `dir` is the file itself.
  for (size_t i = 0; i < pieces.size(); ++i) {
    at /= pieces[i];
    const bool last = i + 1 == pieces.size();
    // O_NOCTTY: a terminal in the file's place does not become ours.
    const int flags = last ? O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY
                           : O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW;
    const int next = ::openat(dir, pieces[i].c_str(), flags);
    if (next < 0) {
      // Saved at once, because the fstatat and close that follow can change errno.
      const int e = errno;
      // ENOTDIR also comes from a plain file standing where a folder should be, so the name is
      // looked at again before the error is worded as a link.
      const bool link = (e == ELOOP || e == ENOTDIR || e == EMLINK) && is_link_at(dir, pieces[i].c_str());
      ::close(dir);
      if (link) return fail(Error::format("{} is a link, not followed", at.string()).context("opening {}", full.string()));
      return fail(Error::os(e).context("opening {}", full.string()));
    }
    ::close(dir);
    dir = next;
  }
  const uint64_t size = QV_TRY(check_opened(dir, full));
  File f;
  f.path_ = full;
  f.size_ = size;
  f.handle_ = dir;
  return f;
}

Result<size_t> File::read_some(uint64_t offset, std::span<uint8_t> out) const {
  // Such an offset would turn negative as an off_t and make pread fail; no file reaches that far,
  // so it counts as the end.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  for (;;) {
    ssize_t got = ::pread(handle_, out.data(), out.size(), static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EPIPE) return 0;
    return fail(Error::os(errno));
  }
}

Result<void> File::read_into(uint64_t offset, std::span<uint8_t> out) const {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return fail(short_read_error(offset, out.size(), size_));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::pread(handle_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(Error::os(errno));
    }
    // Zero bytes before the buffer is full means the file ended early, for example because it
    // shrank after it was opened.
    if (got == 0) return fail(short_read_error(offset, out.size(), size_));
    done += static_cast<size_t>(got);
  }
  return {};
}

#endif

// The numbers describe the whole request, not the part that was missing.
Error short_read_error(uint64_t offset, uint64_t size, uint64_t file_size) {
  return Error::format("failed to fill whole buffer ({} bytes at {:#x} of a {}-byte file)", size, offset, file_size);
}

Result<Bytes> File::read_exact_at(uint64_t offset, uint64_t size) const {
  // Refuse before allocating: a size from a damaged header must not exhaust memory.
  if (!range_fits(offset, size, size_)) return fail(short_read_error(offset, size, size_));
  Bytes buf(size);
  QV_TRY(read_into(offset, buf));
  return buf;
}

Result<Bytes> File::read_at(uint64_t offset, uint64_t size) const {
  return context(read_exact_at(offset, size), "reading {} bytes at {:#x}", size, offset);
}

// No size can exceed UINT64_MAX, so the limit check never refuses here.
Result<Bytes> read_file(const std::filesystem::path& path) { return read_small_file(path, UINT64_MAX); }

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = QV_TRY(read_file(path));
  return std::string(bytes.begin(), bytes.end());
}

Result<Bytes> read_small_file(const std::filesystem::path& path, uint64_t limit) {
  auto f = QV_TRY(File::open(path));
  // The limit is inclusive: a file of exactly `limit` bytes is read.
  if (f.size() > limit)
    return fail(Error(fmt::format("{} is {} bytes, more than the {} bytes it may hold", path.string(), f.size(), limit),
                      ErrorKind::TooLarge));
  return context(f.read_exact_at(0, f.size()), "reading {}", path.string());
}

Result<std::string> read_small_text_file(const std::filesystem::path& path, uint64_t limit) {
  auto bytes = QV_TRY(read_small_file(path, limit));
  return std::string(bytes.begin(), bytes.end());
}

namespace {

Result<std::string> read_text_part(const std::filesystem::path& path, uint64_t limit, bool* cut, bool tail) {
  auto f = QV_TRY(File::open(path));
  const uint64_t size = f.size();
  const uint64_t take = std::min(size, limit);
  // Set before the read, so it is filled in even if the read then fails, but left untouched if the
  // open fails.
  if (cut) *cut = take < size;
  // For a 1000-byte file and limit 300, the tail starts at 700 and the head at 0. When the file is
  // no larger than the limit, both start at 0 and take all of it. The cut falls on a byte count,
  // so it may split a line or a multi-byte character.
  auto bytes = QV_TRY(context(f.read_exact_at(tail ? size - take : 0, take), "reading {}", path.string()));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Result<std::string> read_text_head(const std::filesystem::path& path, uint64_t limit, bool* cut) {
  return read_text_part(path, limit, cut, false);
}

Result<std::string> read_text_tail(const std::filesystem::path& path, uint64_t limit, bool* cut) {
  return read_text_part(path, limit, cut, true);
}

}  // namespace qv
