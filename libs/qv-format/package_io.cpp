#include "qv-format/package_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "qv-core/checked.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qv::format {
namespace fs = std::filesystem;

Error os_error(const std::error_code& ec) { return Error::os(ec.value()); }

bool file_starts_with(const fs::path& path, std::string_view magic) {
  auto file = File::open(path);
  if (!file || file->size() < magic.size()) return false;
  auto head = file->read_exact_at(0, magic.size());
  return head && std::memcmp(head->data(), magic.data(), magic.size()) == 0;
}

void UnpackState::start(const UnpackHooks& hooks) const {
  if (hooks.progress) hooks.progress(0, total_);
}

void UnpackState::add(const UnpackHooks& hooks, uint64_t bytes) {
  done_ += bytes;
  if (done_ - last_reported_ > kProgressStep || done_ == total_) {
    last_reported_ = done_;
    if (hooks.progress) hooks.progress(done_, total_);
  }
}

std::span<uint8_t> UnpackState::buffer() {
  // Not zero-filled: every byte is written by a read before it is used.
  if (!buffer_) buffer_.reset(new uint8_t[kCopyBufferSize]);
  return {buffer_.get(), kCopyBufferSize};
}

namespace {

// The output side of a copy; closes on destruction.
class OutputFile {
 public:
  static Result<OutputFile> create(const fs::path& path) {
    OutputFile out;
#if defined(_WIN32)
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
      return fail(Error::os(static_cast<int>(GetLastError())).context("creating {}", path.string()));
    out.handle_ = h;
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::os(errno).context("creating {}", path.string()));
    out.fd_ = fd;
#endif
    return out;
  }
#if defined(_WIN32)
  OutputFile(OutputFile&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}
#else
  OutputFile(OutputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
#endif
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() {
#if defined(_WIN32)
    if (handle_ != nullptr) CloseHandle(handle_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
  }

#if !defined(_WIN32)
  int native_handle() const { return fd_; }
#endif

  Result<void> write_all(std::span<const uint8_t> data) {
    while (!data.empty()) {
#if defined(_WIN32)
      DWORD put = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      if (!WriteFile(handle_, data.data(), want, &put, nullptr)) return fail(Error::os(static_cast<int>(GetLastError())));
#else
      ssize_t put = ::write(fd_, data.data(), data.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(Error::os(errno));
      }
#endif
      if (put == 0) return fail("failed to write whole buffer");
      data = data.subspan(static_cast<size_t>(put));
    }
    return {};
  }

 private:
  OutputFile() = default;
#if defined(_WIN32)
  HANDLE handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Reads what is there at `offset`, up to out.size() bytes; 0 at the end of the file.
Result<size_t> read_some(const File& file, uint64_t offset, std::span<uint8_t> out) {
#if defined(_WIN32)
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(out.size(), 1u << 30));
  if (!ReadFile(static_cast<HANDLE>(file.native_handle()), out.data(), want, &got, &ov)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return 0;
    return fail(Error::os(static_cast<int>(e)));
  }
  return static_cast<size_t>(got);
#else
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  for (;;) {
    ssize_t got = ::pread(file.native_handle(), out.data(), out.size(), static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EPIPE) return 0;
    return fail(Error::os(errno));
  }
#endif
}

}  // namespace

Result<void> copy_range_to_file(const File& source, uint64_t offset, uint64_t size, const fs::path& destination,
                                std::span<uint8_t> buffer) {
  auto out = QV_TRY(OutputFile::create(destination));
  uint64_t copied = 0;
#if defined(__linux__)
  // In-kernel copy first: no trip through user memory. Falls back to the
  // buffer where the file systems cannot do it.
  while (copied < size) {
    auto at = checked_add(offset, copied);
    if (!at || *at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) break;
    off_t in_off = static_cast<off_t>(*at);
    size_t want = static_cast<size_t>(std::min<uint64_t>(size - copied, 1u << 30));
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
#endif
  std::unique_ptr<uint8_t[]> own;
  if (buffer.empty() && copied < size) {
    size_t n = static_cast<size_t>(std::min(size - copied, kCopyBufferSize));
    own.reset(new uint8_t[n]);
    buffer = {own.get(), n};
  }
  while (copied < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(size - copied, buffer.size()));
    // An offset past 2^64 cannot hold data: treat it as the end of the package.
    auto at = checked_add(offset, copied);
    size_t got = at ? QV_TRY(read_some(source, *at, buffer.first(want))) : 0;
    if (got == 0) break;
    QV_TRY(out.write_all(buffer.first(got)));
    copied += got;
  }
  if (copied < size) return fail("the package ended after {} of {} bytes", copied, size);
  return {};
}

namespace {

// Device names that Windows opens instead of a file, whatever the folder or extension.
bool is_windows_device_name(std::string_view piece) {
  std::string_view stem = piece.substr(0, piece.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  if (std::any_of(kPlain.begin(), kPlain.end(), [&](std::string_view n) { return equals_ascii_ignoring_case(stem, n); }))
    return true;
  if (stem.size() == 4 && (equals_ascii_ignoring_case(stem.substr(0, 3), "com") ||
                           equals_ascii_ignoring_case(stem.substr(0, 3), "lpt")))
    return stem[3] >= '0' && stem[3] <= '9';
  return false;
}

}  // namespace

Result<void> check_safe_path(std::string_view name) {
  std::string rewritten(name);
  std::replace(rewritten.begin(), rewritten.end(), '\\', '/');
  auto unsafe = [&] { return fail("{} names an unsafe path", rewritten); };
  if (rewritten.empty() || rewritten.front() == '/') return unsafe();
  // ':' anywhere covers drive designators and NTFS alternate streams; NUL would cut the name short.
  if (rewritten.find(':') != std::string::npos || rewritten.find('\0') != std::string::npos) return unsafe();
  bool first = true;
  size_t pos = 0;
  while (pos <= rewritten.size()) {
    size_t slash = rewritten.find('/', pos);
    if (slash == std::string::npos) slash = rewritten.size();
    std::string_view piece(rewritten.data() + pos, slash - pos);
    pos = slash + 1;
    if (piece.empty()) continue;
    if (piece == ".." || (first && piece == ".")) return unsafe();
    if (is_windows_device_name(piece)) return unsafe();
    first = false;
  }
  return {};
}

fs::path unpack_destination(const fs::path& root, std::string_view name) {
  std::string rewritten(name);
  std::replace(rewritten.begin(), rewritten.end(), '\\', '/');
  return root / fs::path(rewritten).relative_path();
}

Result<void> write_unpacked_file(const UnpackHooks& hooks, UnpackState& state, const File& source,
                                 const PartitionEntry& row, const fs::path& destination) {
  if (hooks.cancelled && hooks.cancelled()) return fail(UnpackCancelled::error());
  QV_TRY(check_safe_path(row.name));
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(os_error(ec));
  }
  QV_TRY(copy_range_to_file(source, row.offset, row.size, destination, state.buffer()));
  state.add(hooks, row.size);
  return {};
}

}  // namespace qv::format
