#include "qv-format/range_copy.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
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

namespace {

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

// Bytes the next call moves: up to the package's next 4 KiB boundary first
// (package files rarely start on one; RomFS data sits 16-byte aligned), then
// whole pages of the package, kCopyBufferSize at most per call.
uint64_t next_piece(uint64_t at, uint64_t remaining) {
  constexpr uint64_t kPage = 4096;
  const uint64_t to_boundary = kPage - at % kPage;
  return std::min(to_boundary == kPage ? kCopyBufferSize : to_boundary, remaining);
}

}  // namespace

Result<void> copy_range(const File& source, uint64_t offset, uint64_t size, NewFile& out, std::span<uint8_t> buffer) {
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
#endif
  std::unique_ptr<uint8_t[]> own;
  if (buffer.empty() && copied < size) {
    size_t n = static_cast<size_t>(std::min(size - copied, kCopyBufferSize));
    own.reset(new uint8_t[n]);
    buffer = {own.get(), n};
  }
  while (copied < size) {
    // An offset past 2^64 cannot hold data: treat it as the end of the package.
    auto at = checked_add(offset, copied);
    if (!at) break;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(next_piece(*at, size - copied), buffer.size()));
    size_t got = QV_TRY(read_some(source, *at, buffer.first(want)));
    if (got == 0) break;
    QV_TRY(out.write_all(buffer.first(got)));
    copied += got;
  }
  if (copied < size) return fail("the package ended after {} of {} bytes", copied, size);
  return {};
}

Result<void> copy_range_to_file(const File& source, uint64_t offset, uint64_t size, const fs::path& destination,
                                std::span<uint8_t> buffer) {
  auto folder = OutputTree::open_existing(destination.parent_path());
  if (!folder) return fail(std::move(folder.error()).context("creating {}", destination.string()));
  auto out = QV_TRY(folder->create_file(destination.filename().string()));
  QV_TRY(copy_range(source, offset, size, out, buffer));
  return out.commit();
}

}  // namespace qv::format
