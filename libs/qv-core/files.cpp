#include "qv-core/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-core/checked.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv {
namespace fs = std::filesystem;

namespace {

Error from_ec(const std::error_code& ec) { return Error::os(ec.value()); }

}  // namespace

namespace {

constexpr std::string_view kTemporaryMark = ".qvtmp";

uint64_t own_pid() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<uint64_t>(::getpid());
#endif
}

// "<pid>-<counter>-<random>": never the same for two writes on one machine,
// so two writers at once never share a temporary.
std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
  const uint64_t n = counter.fetch_add(1);
  return fmt::format("{}-{}-{:08x}", own_pid(), n, static_cast<uint32_t>((seed ^ (n * 0x9E3779B97F4A7C15ull)) >> 16));
}

bool all_of(std::string_view s, bool (*pred)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), pred); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// The writer's process id when `name` is one of our temporaries.
std::optional<uint64_t> temporary_writer(std::string_view name) {
  if (!name.ends_with(kTemporaryMark)) return std::nullopt;
  name.remove_suffix(kTemporaryMark.size());
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view suffix = name.substr(dot + 1);
  const size_t a = suffix.find('-'), b = suffix.find('-', a == std::string_view::npos ? a : a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos) return std::nullopt;
  const std::string_view pid = suffix.substr(0, a), n = suffix.substr(a + 1, b - a - 1), tag = suffix.substr(b + 1);
  if (!all_of(pid, is_digit) || pid.size() > 10 || !all_of(n, is_digit) || tag.size() != 8 || !all_of(tag, is_hex))
    return std::nullopt;
  uint64_t value = 0;
  for (char c : pid) value = value * 10 + uint64_t(c - '0');
  return value;
}

// Whether process `pid` runs (this one included); a process we may not look
// at runs too, so that only a writer that is surely gone loses its temporary.
bool process_runs(uint64_t pid) {
  if (pid == own_pid()) return true;
#if defined(_WIN32)
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
#else
  // Never 0 or a negative number: kill() would signal a whole process group.
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

}  // namespace

fs::path temporary_path(const fs::path& stem) {
  fs::path p = stem;
  p += fmt::format(".{}{}", unique_suffix(), kTemporaryMark);
  return p;
}

Result<size_t> remove_stale_temporaries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return size_t{0};
  if (ec) return fail(from_ec(ec).context("listing {}", folder.string()));
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(from_ec(ec).context("listing {}", folder.string()));
    auto writer = temporary_writer(it->path().filename().string());
    if (!writer) continue;
    // symlink_status: a link with our name is left alone, whatever it points at.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular || type_ec) continue;
    if (!process_runs(*writer)) stale.push_back(it->path());
  }
  size_t removed = 0;
  for (const auto& p : stale) {
    // remove() unlinks the name itself: were it swapped for a link meanwhile, the link goes, not its target.
    if (fs::remove(p, ec)) ++removed;
    else if (ec && ec != std::errc::no_such_file_or_directory) return fail(from_ec(ec).context("removing {}", p.string()));
  }
  return removed;
}

// ---------------------------------------------------------------- created files

CreatedFile& CreatedFile::operator=(CreatedFile&& other) noexcept {
  if (this != &other) {
    if (is_open()) (void)close();
    path_ = std::move(other.path_);
#if defined(_WIN32)
    handle_ = std::exchange(other.handle_, nullptr);
#else
    fd_ = std::exchange(other.fd_, -1);
#endif
  }
  return *this;
}

CreatedFile::CreatedFile(CreatedFile&& other) noexcept { *this = std::move(other); }

CreatedFile::~CreatedFile() {
  if (is_open()) (void)close();
}

#if defined(_WIN32)

namespace {

bool is_exists_code(int code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

}  // namespace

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

bool CreatedFile::is_open() const { return handle_ != nullptr; }

Result<void> CreatedFile::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!WriteFile(handle_, data.data(), want, &put, nullptr)) return fail(Error::os(static_cast<int>(GetLastError())));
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
  if (!CloseHandle(std::exchange(handle_, nullptr))) return fail(Error::os(static_cast<int>(GetLastError())));
  return {};
}

Result<void> CreatedFile::rename_no_replace(const fs::path& to) {
  // The file is open without FILE_SHARE_DELETE, so only its own handle can rename it.
  std::error_code ec;
  const std::wstring target = fs::absolute(to, ec).wstring();
  std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.c_str(), info->FileNameLength);
  if (!SetFileInformationByHandle(handle_, FileRenameInfo, info, static_cast<DWORD>(buffer.size())))
    return fail(Error::os(static_cast<int>(GetLastError())).context("renaming {} to {}", path_.string(), to.string()));
  path_ = to;
  return {};
}

Result<std::FILE*> CreatedFile::release_to_stdio() {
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

namespace {

// Replaces `to` by `from`, the move itself written through to the disk.
Result<void> rename_over_durably(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(Error::os(static_cast<int>(GetLastError())));
  return {};
}

}  // namespace

#else

namespace {

bool is_exists_code(int code) { return code == EEXIST; }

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

Result<void> rename_over_durably(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::os(errno));
  sync_folder_of(to);
  return {};
}

}  // namespace

Result<CreatedFile> create_exclusive_at(int dir_fd, const std::string& name, const fs::path& shown) {
  // O_EXCL with O_NOFOLLOW: a name that exists, a planted or dangling link included, is never opened.
  const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::os(errno));
  CreatedFile f;
  f.path_ = shown;
  f.fd_ = fd;
  return f;
}

Result<CreatedFile> create_exclusive(const fs::path& path) { return create_exclusive_at(AT_FDCWD, path.string(), path); }

bool CreatedFile::is_open() const { return fd_ >= 0; }

Result<void> CreatedFile::write_all(std::span<const uint8_t> data) {
  if (!write_fully(fd_, data.data(), data.size())) return fail(Error::os(errno));
  return {};
}

Result<void> CreatedFile::sync() {
  if (::fsync(fd_) != 0) return fail(Error::os(errno));
  return {};
}

Result<void> CreatedFile::close() {
  if (!close_checked(std::exchange(fd_, -1))) return fail(Error::os(errno));
  return {};
}

Result<void> CreatedFile::rename_no_replace(const fs::path& to) {
  QV_TRY(qv::rename_no_replace(path_, to));
  path_ = to;
  return {};
}

Result<std::FILE*> CreatedFile::release_to_stdio() {
  std::FILE* f = ::fdopen(fd_, "wb");
  if (!f) return fail(Error::os(errno));
  fd_ = -1;
  return f;
}

#endif

bool already_exists(const Error& e) { return e.kind() == ErrorKind::Os && is_exists_code(e.os_code()); }

Result<void> replace_file_via(const fs::path& target, const fs::path& tmp_stem, std::string_view bytes) {
  fs::path tmp;
  std::optional<CreatedFile> file;
  for (int attempt = 0; !file; ++attempt) {
    tmp = temporary_path(tmp_stem);
    auto made = create_exclusive(tmp);
    if (made) file = std::move(*made);
    else if (!already_exists(made.error()) || attempt == 99)
      return fail(std::move(made.error()).context("writing {}", tmp.string()));
  }
  auto give_up = [&](Error e) {
    file.reset();
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(std::move(e).context("writing {}", tmp.string()));
  };
  if (auto r = file->write_all({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}); !r)
    return give_up(std::move(r.error()));
  // Without the flush a crash after the rename could leave an empty file under the old name.
  if (auto r = file->sync(); !r) return give_up(std::move(r.error()));
  if (auto r = file->close(); !r) return give_up(std::move(r.error()));
  if (auto r = rename_over_durably(tmp, target); !r) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(std::move(r.error()).context("replacing {}", target.string()));
  }
  return {};
}

Result<void> write_file_atomic(const fs::path& path, std::span<const uint8_t> data) {
  fs::path tmp = path;
  tmp += ".tmp";
  return replace_file_via(path, tmp, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<void> write_file_atomic(const fs::path& path, std::string_view text) {
  return write_file_atomic(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<void> rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(_WIN32)
  if (!MoveFileExW(from.c_str(), to.c_str(), 0))
    return fail(Error::os(static_cast<int>(GetLastError())).context("renaming {} to {}", from.string(), to.string()));
  return {};
#else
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
#endif
}

namespace {

Result<bool> walk_dir(const fs::path& root, const fs::path& rel, const std::function<bool(const WalkEntry&)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(root / rel, fs::directory_options::none, ec);
  if (ec) return fail(from_ec(ec).context("listing {}", (root / rel).string()));
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(from_ec(ec).context("listing {}", (root / rel).string()));
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    WalkEntry w;
    w.path = e.path();
    w.relative = rel / e.path().filename();
    w.type = e.symlink_status(ec).type();
    if (ec) return fail(from_ec(ec).context("reading {}", w.path.string()));
    if (w.type == fs::file_type::regular) {
      // A file gone since the listing gives no size; never report the error value as one.
      w.size = e.file_size(ec);
      if (ec) return fail(from_ec(ec).context("reading {}", w.path.string()));
    }
    if (!visit(w)) return false;
    if (w.type == fs::file_type::directory) {
      if (!QV_TRY(walk_dir(root, w.relative, visit))) return false;
    }
  }
  return true;
}

}  // namespace

Result<void> walk_tree(const fs::path& root, const std::function<bool(const WalkEntry&)>& visit) {
  QV_TRY(walk_dir(root, fs::path(), visit));
  return {};
}

Result<void> remove_tree(const fs::path& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (st.type() == fs::file_type::not_found) return {};
  // Anything else that stops us looking (a folder we may not read) is a failure, not "already gone".
  if (ec) return fail(from_ec(ec).context("removing {}", path.string()));
  if (st.type() == fs::file_type::directory) {
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) return fail(from_ec(ec).context("listing {}", path.string()));
    for (const auto& c : children) QV_TRY(remove_tree(c));
  }
  // fs::remove deletes a link itself, never its target.
  if (!fs::remove(path, ec) && ec) return fail(from_ec(ec).context("removing {}", path.string()));
  return {};
}

namespace {

bool equals_lower_ascii(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool is_windows_device_name(std::string_view piece) {
  std::string_view stem = piece.substr(0, piece.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::string_view kPlain[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (std::string_view n : kPlain)
    if (equals_lower_ascii(stem, n)) return true;
  if (stem.size() == 4 && (equals_lower_ascii(stem.substr(0, 3), "com") || equals_lower_ascii(stem.substr(0, 3), "lpt")))
    return stem[3] >= '0' && stem[3] <= '9';
  return false;
}

namespace {

// The pieces of a checked relative path, "." pieces and empty ones dropped.
std::vector<std::string> pieces_of(std::string_view relative) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t end = relative.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view piece = relative.substr(pos, end - pos);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    pos = end + 1;
  }
  return out;
}

}  // namespace

Result<void> check_safe_name(std::string_view relative) {
  if (relative.empty()) return fail("it is empty");
  if (relative.front() == '/' || relative.front() == '\\') return fail("it is absolute");
  // ':' anywhere covers drive designators and NTFS alternate streams; NUL would cut the name short.
  if (relative.find(':') != std::string_view::npos) return fail("it names a drive or stream");
  if (relative.find('\0') != std::string_view::npos) return fail("it holds a NUL character");
  bool first = true;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t end = relative.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view piece = relative.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty()) continue;
    if (piece == "..") return fail("it climbs out of its folder");
    if (piece == ".") {
      if (first) return fail("it starts with \".\"");
      continue;
    }
    if (piece.back() == '.' || piece.back() == ' ') return fail("\"{}\" ends in a dot or a space", piece);
    if (is_windows_device_name(piece)) return fail("\"{}\" is a device name", piece);
    first = false;
  }
  return {};
}

Result<fs::path> resolve_under(const fs::path& root, std::string_view relative) {
  auto shown = relative.substr(0, relative.find('\0'));
  if (auto ok = check_safe_name(relative); !ok) return fail("the path \"{}\" is not allowed: {}", shown, ok.error().message());
  fs::path out = root;
  const auto parts = pieces_of(relative);
  if (parts.empty()) return fail("the path \"{}\" names no file", shown);
  for (const auto& p : parts) out /= fs::path(p);
  return out;
}

// ---------------------------------------------------------------- output trees

NewFile::NewFile(NewFile&& o) noexcept : path_(std::move(o.path_)), file_(std::move(o.file_)) {
#if !defined(_WIN32)
  name_ = std::move(o.name_);
  temp_name_ = std::move(o.temp_name_);
  dir_fd_ = std::exchange(o.dir_fd_, -1);
#endif
}

Result<void> NewFile::write_all(std::span<const uint8_t> data) { return file_.write_all(data); }

NewFile::~NewFile() { discard(); }

OutputTree::OutputTree(OutputTree&& o) noexcept : root_(std::move(o.root_)) {
#if !defined(_WIN32)
  root_fd_ = std::exchange(o.root_fd_, -1);
  current_fd_ = std::exchange(o.current_fd_, -1);
  levels_ = std::move(o.levels_);
  root_device_ = o.root_device_;
  root_inode_ = o.root_inode_;
#endif
}

namespace {

Result<void> make_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(from_ec(ec).context("creating {}", root.string()));
  return {};
}

std::string link_refusal(const fs::path& at) {
  return fmt::format("{} is a link; unpacked files are never written through links", at.string());
}

}  // namespace

Result<void> OutputTree::create_folders(std::string_view relative) { return enter(pieces_of(relative)); }

#if defined(_WIN32)

namespace {

Error last_os_error() { return Error::os(static_cast<int>(GetLastError())); }

}  // namespace

void NewFile::discard() {
  if (file_.is_open()) {
    (void)file_.close();
    DeleteFileW(file_.path().c_str());
  }
}

Result<void> NewFile::commit() {
  const fs::path temp = file_.path();
  auto give_up = [&](Error e) {
    if (file_.is_open()) (void)file_.close();
    DeleteFileW(temp.c_str());
    return fail(std::move(e));
  };
  // Flushed before it is published: a crash never leaves a short file under the final name.
  if (auto r = file_.sync(); !r) return give_up(std::move(r.error()).context("writing {}", path_.string()));
  if (auto r = file_.close(); !r) return give_up(std::move(r.error()).context("writing {}", path_.string()));
  const DWORD attrs = GetFileAttributesW(path_.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return give_up(Error(link_refusal(path_)));
  if (!MoveFileExW(temp.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING))
    return give_up(last_os_error().context("creating {}", path_.string()));
  return {};
}

OutputTree::~OutputTree() = default;

Result<OutputTree> OutputTree::open(const fs::path& root) {
  QV_TRY(make_root(root));
  return open_existing(root);
}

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
    at /= fs::path(part);
    DWORD attrs = GetFileAttributesW(at.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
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
  parts.pop_back();
  QV_TRY(enter(parts));
  fs::path folder = root_;
  for (const auto& p : parts) folder /= fs::path(p);
  NewFile f;
  f.path_ = folder / fs::path(name);
  const DWORD attrs = GetFileAttributesW(f.path_.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return fail(Error(link_refusal(f.path_)));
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

#else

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
  if (current_fd_ >= 0 && current_fd_ != root_fd_) ::close(current_fd_);
  if (root_fd_ >= 0) ::close(root_fd_);
}

Result<OutputTree> OutputTree::open(const fs::path& root) {
  QV_TRY(make_root(root));
  return open_existing(root);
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

#endif

namespace {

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
    size_t got = QV_TRY(source.read_some(*at, buffer.first(want)));
    if (got == 0) break;
    QV_TRY(out.write_all(buffer.first(got)));
    copied += got;
  }
  if (copied < size) return fail("the package ended after {} of {} bytes", copied, size);
  return {};
}

}  // namespace qv
