// The Windows side of files.h: wide paths, CREATE_NEW, reparse-point checks
// by path (no handle-relative opens here) and write-through moves.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "qv-core/files.h"
#include "qv-core/files_native.h"

namespace qv {
namespace fs = std::filesystem;
using namespace detail;

uint64_t detail::own_pid() { return GetCurrentProcessId(); }

// The caller's own id is answered without opening a handle; for another process, both the open and
// its exit code have a say.
bool detail::process_runs(uint64_t pid) {
  if (pid == own_pid()) return true;
  // Process ids are 32-bit here, so a larger number names no process. Without this test the cast
  // below would cut 0x100000004 to 4 and ask about an unrelated process.
  if (pid > 0xFFFFFFFFu) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Access denied still proves that the process exists, so it counts as running; any other failure
  // to open counts as not running.
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  // A process that has ended can still be opened while someone holds a handle to it, so the exit
  // code has to be asked for as well.
  const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

bool detail::is_exists_code(int code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

// CREATE_NEW makes the test for an existing file and the creation one step, so of two callers with
// the same path just one gets the file. Others may read it while it is open, but can't open it for
// writing.
Result<CreatedFile> create_exclusive(const fs::path& path) {
  // DELETE: rename_no_replace renames through this handle while it is open.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(Error::os(static_cast<int>(GetLastError())));
  CreatedFile f;
  f.path_ = path;
  f.handle_ = h;
  return f;
}

Result<void> CreatedFile::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    DWORD put = 0;
    // WriteFile takes a 32-bit length, so a large span goes out in pieces of at most 1 GiB: 2.5
    // GiB takes writes of 1, 1 and 0.5 GiB. A bare cast would turn 4 GiB into 0.
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!WriteFile(handle_, data.data(), want, &put, nullptr)) return fail(Error::os(static_cast<int>(GetLastError())));
    // A write that succeeds but moves nothing would keep this loop going for ever.
    if (put == 0) return fail("failed to write whole buffer");
    data = data.subspan(put);
  }
  return {};
}

Result<void> CreatedFile::sync() {
  if (!FlushFileBuffers(handle_)) return fail(Error::os(static_cast<int>(GetLastError())));
  return {};
}

Result<void> CreatedFile::close() {
  // handle_ is null before the result is known, so even a failed close can't be repeated on a
  // handle value that Windows may have given out again.
  if (!CloseHandle(std::exchange(handle_, nullptr))) return fail(Error::os(static_cast<int>(GetLastError())));
  return {};
}

Result<void> CreatedFile::rename_no_replace(const fs::path& to) {
  // The file is open without FILE_SHARE_DELETE, so only its own handle can rename it.
  std::error_code ec;
  const std::wstring target = fs::absolute(to, ec).wstring();
  // The name sits at the end of the struct, so the buffer is sized for both. The vector starts
  // zeroed, which leaves the terminator in place after the memcpy.
  std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  // Counted in bytes without the terminator: a target of 10 characters gives 20.
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.c_str(), info->FileNameLength);
  if (!SetFileInformationByHandle(handle_, FileRenameInfo, info, static_cast<DWORD>(buffer.size())))
    return fail(Error::os(static_cast<int>(GetLastError())).context("renaming {} to {}", path_.string(), to.string()));
  path_ = to;
  return {};
}

Result<std::FILE*> CreatedFile::release_to_stdio() {
  // Ownership moves from handle to descriptor to stream. If this first step fails, handle_ stays
  // with the object, which still has to close it.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle_), _O_WRONLY | _O_BINARY);
  if (fd < 0) return fail(Error::os(errno));
  handle_ = nullptr;  // the descriptor owns it now
  std::FILE* f = _fdopen(fd, "wb");
  if (!f) {
    const int e = errno;
    _close(fd);
    return fail(Error::os(e));
  }
  return f;
}

Result<void> detail::rename_over_durably(const fs::path& from, const fs::path& to) {
  // Write-through makes the call wait until the move is on disk. These flags don't allow copying,
  // so a target on another volume is an error.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(Error::os(static_cast<int>(GetLastError())));
  return {};
}

Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), 0))
    return fail(Error::os(static_cast<int>(GetLastError())).context("renaming {} to {}", from.string(), to.string()));
  return {};
}

// ---------------------------------------------------------------- output trees

NewFile::NewFile(NewFile&& o) noexcept : path_(std::move(o.path_)), file_(std::move(o.file_)) {}

OutputTree::OutputTree(OutputTree&& o) noexcept : root_(std::move(o.root_)) {}

namespace {

Error last_os_error() { return Error::os(static_cast<int>(GetLastError())); }

}  // namespace

void NewFile::discard() {
  if (file_.is_open()) {
    (void)file_.close();
    // The close has to come first: create_exclusive shares no delete access, so deletion by path
    // is refused while the handle is open.
    DeleteFileW(file_.path().c_str());
  }
}

Result<void> NewFile::commit() {
  const fs::path temp = file_.path();
  // Each failure below leaves through here, so the temporary file is deleted. The error is built
  // before the call, while the last error is still that of the failed step.
  auto give_up = [&](Error e) {
    if (file_.is_open()) (void)file_.close();
    DeleteFileW(temp.c_str());
    return fail(std::move(e));
  };
  // Flushed before it is published: a crash never leaves a short file under the final name.
  if (auto r = file_.sync(); !r) return give_up(std::move(r.error()).context("writing {}", path_.string()));
  // Windows refuses to move a file by path while a handle without delete sharing is open, so the
  // close precedes the rename.
  if (auto r = file_.close(); !r) return give_up(std::move(r.error()).context("writing {}", path_.string()));
  const DWORD attrs = GetFileAttributesW(path_.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so it must be ruled out before the reparse bit means
  // anything; a missing final name is no error.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return give_up(Error(link_refusal(path_)));
  if (!MoveFileExW(temp.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING))
    return give_up(last_os_error().context("creating {}", path_.string()));
  return {};
}

OutputTree::~OutputTree() = default;

Result<OutputTree> OutputTree::open_existing(const fs::path& root) {
  const DWORD attrs = GetFileAttributesW(root.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(last_os_error().context("opening {}", root.string()));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return fail(Error::os(ERROR_DIRECTORY).context("opening {}", root.string()));
  OutputTree t;
  t.root_ = root;
  return t;
}

// Windows has no handle-relative open here: each folder below the root is
// checked by path for a reparse point (links and junctions) before it is used.
Result<void> OutputTree::enter(const std::vector<std::string>& parts) {
  fs::path at = root_;
  for (const auto& part : parts) {
    // The path grows by one piece at a time, so for a/b the folder a is checked or made before a/b
    // is looked at.
    at /= fs::path(part);
    DWORD attrs = GetFileAttributesW(at.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      // Someone else may create the folder between the lookup and this call. That is accepted, and
      // the attributes are read again so that what now stands there gets the same checks.
      if (!CreateDirectoryW(at.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(last_os_error().context("creating {}", at.string()));
      attrs = GetFileAttributesW(at.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES) return fail(last_os_error().context("creating {}", at.string()));
    }
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return fail(Error(link_refusal(at)));
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY))
      return fail(Error::os(ERROR_DIRECTORY).context("creating {}", at.string()));
  }
  return {};
}

Result<NewFile> OutputTree::create_file(std::string_view relative) {
  auto parts = pieces_of(relative);
  if (parts.empty()) return fail("creating {}: no file name", (root_ / fs::path(std::string(relative))).string());
  const std::string name = parts.back();
  // For a/b/c.bin, enter gets a and b, and c.bin becomes the file name inside them.
  parts.pop_back();
  QV_TRY(enter(parts));
  fs::path folder = root_;
  for (const auto& p : parts) folder /= fs::path(p);
  NewFile f;
  f.path_ = folder / fs::path(name);
  const DWORD attrs = GetFileAttributesW(f.path_.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return fail(Error(link_refusal(f.path_)));
  // Only a taken temporary name is tried again, up to 100 attempts in all; another error is
  // reported at once.
  for (int attempt = 0;; ++attempt) {
    // A short name of its own: the final name may already be as long as a name can be.
    auto made = create_exclusive(temporary_path(folder / ".unpack"));
    if (made) {
      f.file_ = std::move(*made);
      return f;
    }
    if (!already_exists(made.error()) || attempt == 99)
      return fail(std::move(made.error()).context("creating {}", f.path_.string()));
  }
}

// Each file is flushed and renamed as it comes: nothing waits for publish.
Result<void> OutputTree::stage(NewFile&& file) {
  NewFile f(std::move(file));
  return f.commit();
}

Result<void> OutputTree::publish() { return {}; }

// No in-kernel copy here: everything goes through the buffer.
Result<uint64_t> detail::copy_in_kernel(const File&, uint64_t, uint64_t, NewFile&) { return uint64_t{0}; }

std::error_code detail::file_size_and_time(const fs::path& path, uint64_t& size, fs::file_time_type& write_time) {
  std::error_code ec;
  size = fs::file_size(path, ec);
  // The time is left untouched when the size can't be read, so both outputs count only when the
  // returned code is clear.
  if (!ec) write_time = fs::last_write_time(path, ec);
  return ec;
}

std::optional<std::pair<uint64_t, uint64_t>> detail::folder_identity(const fs::path& path) {
  // Backup semantics open a folder; without FILE_FLAG_OPEN_REPARSE_POINT a
  // junction leads to its target, as a walk that follows links goes.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  // The high half is widened before the shift, as a 32-bit value can't be shifted by 32: high 1
  // and low 2 give 0x100000002.
  return std::pair{uint64_t{info.dwVolumeSerialNumber},
                   (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool detail::is_reparse_point(const fs::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

namespace {

Error from_ec(const std::error_code& ec) { return Error::os(ec.value()); }

// A junction or link goes as itself: RemoveDirectoryW takes a folder
// junction away without touching what it leads to.
Result<void> remove_entry(const fs::path& path, DWORD attrs) {
  const bool ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!ok && GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND)
    return fail(last_os_error().context("removing {}", path.string()));
  return {};
}

}  // namespace

// A stack of folders, not of calls: the depth a path here can reach costs no
// call-stack depth.
Result<void> remove_tree(const fs::path& path) {
  struct Level {
    fs::path folder;
    // False until the folder's children have been handled or pushed; true means that it is to be
    // removed the next time it is on top.
    bool listed = false;
  };
  const DWORD top = GetFileAttributesW(path.c_str());
  if (top == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return fail(Error::os(static_cast<int>(e)).context("removing {}", path.string()));
  }
  if (!(top & FILE_ATTRIBUTE_DIRECTORY) || (top & FILE_ATTRIBUTE_REPARSE_POINT)) return remove_entry(path, top);
  std::vector<Level> pending{{path, false}};
  while (!pending.empty()) {
    // Whatever was pushed above this folder has been popped by now, so its subfolders are gone.
    // For a folder top with a file f and a folder sub, f goes first, then sub, then top.
    if (pending.back().listed) {
      QV_TRY(remove_entry(pending.back().folder, FILE_ATTRIBUTE_DIRECTORY));
      pending.pop_back();
      continue;
    }
    // Set before the children are pushed, since afterwards back() may be one of them.
    pending.back().listed = true;
    const fs::path folder = pending.back().folder;
    std::error_code ec;
    std::vector<fs::path> children;
    // The listing is finished before anything in it is deleted, so the iterator doesn't walk a
    // folder that this function is changing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) return fail(from_ec(ec).context("listing {}", folder.string()));
    for (const fs::path& child : children) {
      const DWORD attrs = GetFileAttributesW(child.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES) continue;  // gone since the listing
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        pending.push_back({child, false});
      else
        QV_TRY(remove_entry(child, attrs));
    }
  }
  return {};
}

}  // namespace qv
