// The Windows side of held_file.h: no handle-relative opens, so the folders on
// the way are checked by path (resolve_fs_path) and the file itself is opened
// with FILE_FLAG_OPEN_REPARSE_POINT and refused when it is a reparse point.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "qv-boot/fs/held_file.h"

namespace qv::boot::fs {

namespace stdfs = std::filesystem;

namespace {

// Opens, creates, reads, writes and resizes files through one owned handle, and creates folders
// and removes files by path. Callers pass a root and the parts below it, which are joined into one
// path for each call. A handle goes into a HeldFile as soon as it is valid, so every later return
// closes it. Failures keep their Windows error code, which the three predicates sort into link,
// missing and already there; the code must be fetched before another system call can replace it.
Error last_error() { return Error::os(static_cast<int>(GetLastError())); }

// No parts gives the root itself, which is why the callers treat an empty list apart. Parts must
// be relative, since appending an absolute path replaces what was joined so far.
stdfs::path joined(const stdfs::path& root, const PathParts& parts) {
  stdfs::path out = root;
  for (const auto& p : parts) out /= p;
  return out;
}

bool is_reparse_point(const stdfs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would pass
  // for a reparse point.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

bool met_a_link(const Error& e) { return e.kind() == ErrorKind::Os && e.os_code() == ERROR_CANT_RESOLVE_FILENAME; }
// Windows tells a missing last name from a missing folder on the way; both count as not found.
bool is_not_found(const Error& e) {
  return e.kind() == ErrorKind::Os && (e.os_code() == ERROR_FILE_NOT_FOUND || e.os_code() == ERROR_PATH_NOT_FOUND);
}
// CreateFileW with CREATE_NEW reports the first code and CreateDirectoryW the second.
bool is_already_there(const Error& e) {
  return e.kind() == ErrorKind::Os && (e.os_code() == ERROR_FILE_EXISTS || e.os_code() == ERROR_ALREADY_EXISTS);
}

Result<HeldFile> HeldFile::open(const stdfs::path& root, const PathParts& parts, bool write) {
  if (parts.empty()) return fail(Error::os(ERROR_FILE_NOT_FOUND));
  const stdfs::path path = joined(root, parts);
  const DWORD access = GENERIC_READ | (write ? GENERIC_WRITE : 0);
  // Sharing includes delete, so the file can be removed or renamed while it is held; size() looks
  // for that.
  HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error());
  HeldFile file;
  file.handle_ = h;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return fail(last_error());
  // Asks the opened handle, not the path, so the answer holds for this very file even if the path
  // changes meanwhile.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(Error::os(ERROR_CANT_RESOLVE_FILENAME));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(Error::os(ERROR_FILE_NOT_FOUND));
  return file;
}

Result<void> HeldFile::create(const stdfs::path& root, const PathParts& parts, uint64_t size) {
  if (parts.empty()) return fail(Error::os(ERROR_ALREADY_EXISTS));
  const stdfs::path path = joined(root, parts);
  // CREATE_NEW fails on an existing name instead of emptying the file. Until this handle closes,
  // others may open the file only for reading.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error());
  HeldFile file;
  file.handle_ = h;
  // The handle is closed on return; a caller who wants the file must open it.
  return file.resize(size);
}

HeldFile::HeldFile(HeldFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  // Without this test a self-move would close the handle and then keep its value, to be closed
  // again later.
  if (this != &other) {
    if (handle_ != kNoHandle) CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}
HeldFile::~HeldFile() {
  if (handle_ != kNoHandle) CloseHandle(handle_);
}

Result<uint64_t> HeldFile::size() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle_, &info)) return fail(last_error());
  // A held file whose last name was deleted has no links left and is reported as missing.
  if (info.nNumberOfLinks == 0) return fail(Error::os(ERROR_FILE_NOT_FOUND));
  // Widened before the shift, as a DWORD has only 32 bits: high 1 and low 5 give 4294967301.
  return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// Fills all of `out` or fails, and a failure may leave its first part filled. An empty span
// succeeds without touching the file.
Result<void> HeldFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    OVERLAPPED at{};
    // The offset is passed in two halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset + done);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    DWORD got = 0;
    // The count is a 32-bit DWORD, and an uncapped 4 GiB would be cut to 0. With pieces of at most
    // 1 GiB, 3 GiB takes at least three reads.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 30));
    if (!ReadFile(handle_, out.data() + done, want, &got, &at)) return fail(last_error());
    if (got == 0) return fail("the file ended after {} of {} bytes", done, out.size());
    done += got;
  }
  return {};
}

// Writes everything or fails, but pieces written before a failure stay in the file. Writing past
// the end makes the file longer.
Result<void> HeldFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset + done);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(handle_, bytes.data() + done, want, &put, &at)) return fail(last_error());
    // A write that puts nothing would otherwise repeat at the same offset without end.
    if (put == 0) return fail("failed to write whole buffer");
    done += put;
  }
  return {};
}

// Sets the end of the file directly, to grow or shrink it, without moving a file pointer first.
// The handle needs write access.
Result<void> HeldFile::resize(uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end)) return fail(last_error());
  return {};
}

Result<void> create_folder_under(const stdfs::path& root, const PathParts& parts) {
  if (parts.empty()) return fail(Error::os(ERROR_ALREADY_EXISTS));
  // Makes only the last folder; its parent must exist, or the error is one that is_not_found
  // accepts.
  if (!CreateDirectoryW(joined(root, parts).c_str(), nullptr)) return fail(last_error());
  return {};
}

Result<void> remove_file_under(const stdfs::path& root, const PathParts& parts) {
  const stdfs::path path = joined(root, parts);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // The root, a missing path, a link and a folder all give the same not-found answer, so only a
  // plain file reaches DeleteFileW.
  if (parts.empty() || attributes == INVALID_FILE_ATTRIBUTES || is_reparse_point(path) ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(Error::os(ERROR_FILE_NOT_FOUND));
  if (!DeleteFileW(path.c_str())) return fail(last_error());
  return {};
}

}  // namespace qv::boot::fs
