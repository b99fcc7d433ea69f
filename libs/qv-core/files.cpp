#include "qv-core/files.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <cerrno>
#include <random>
#include <utility>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-core/checked.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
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

// "<stem>.<pid>-<counter>-<random>": never the same name for two writes on one
// machine, so two writers at once never share a temporary.
std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }();
#if defined(_WIN32)
  const uint64_t pid = GetCurrentProcessId();
#else
  const uint64_t pid = static_cast<uint64_t>(::getpid());
#endif
  const uint64_t n = counter.fetch_add(1);
  return fmt::format("{}-{}-{:08x}", pid, n, static_cast<uint32_t>((seed ^ (n * 0x9E3779B97F4A7C15ull)) >> 16));
}

}  // namespace

#if defined(_WIN32)

namespace {

// Creates a new temporary beside `stem`; an existing name (even a link) is never opened.
HANDLE create_temporary(const fs::path& stem, fs::path& tmp, DWORD& error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = stem;
    tmp += "." + unique_suffix();
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  return INVALID_HANDLE_VALUE;
}
}  // namespace

Result<void> replace_file_via(const fs::path& target, const fs::path& tmp_stem, std::string_view bytes) {
  fs::path tmp;
  DWORD error = 0;
  HANDLE h = create_temporary(tmp_stem, tmp, error);
  if (h == INVALID_HANDLE_VALUE) return fail(Error::os(static_cast<int>(error)).context("writing {}", tmp.string()));
  auto give_up = [&](DWORD e) {
    CloseHandle(h);
    DeleteFileW(tmp.c_str());
    return fail(Error::os(static_cast<int>(e)).context("writing {}", tmp.string()));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) return give_up(GetLastError());
    if (wrote == 0) return give_up(ERROR_DISK_FULL);
    done += wrote;
  }
  if (!FlushFileBuffers(h)) return give_up(GetLastError());
  CloseHandle(h);
  if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    DeleteFileW(tmp.c_str());
    return fail(Error::os(static_cast<int>(e)).context("replacing {}", target.string()));
  }
  return {};
}

#else

namespace {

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
}  // namespace

Result<void> replace_file_via(const fs::path& target, const fs::path& tmp_stem, std::string_view bytes) {
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = tmp_stem;
    tmp += "." + unique_suffix();
    // O_EXCL: a name that exists, a planted link included, is never opened.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(Error::os(errno).context("writing {}", tmp.string()));
  auto give_up = [&](int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(Error::os(e).context("writing {}", tmp.string()));
  };
  if (!write_fully(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return give_up(errno);
  // Without the flush a crash after the rename could leave an empty file under the old name.
  if (::fsync(fd) != 0) return give_up(errno);
  const int closing = fd;
  fd = -1;
  if (!close_checked(closing)) return give_up(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error::os(e).context("replacing {}", target.string()));
  }
  // Make the rename itself durable; a failure here loses nothing already in place.
  fs::path folder = target.parent_path();
  int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

#endif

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

NewFile::NewFile(NewFile&& o) noexcept : path_(std::move(o.path_)) {
#if defined(_WIN32)
  temp_ = std::move(o.temp_);
  handle_ = std::exchange(o.handle_, nullptr);
#else
  name_ = std::move(o.name_);
  temp_name_ = std::move(o.temp_name_);
  dir_fd_ = std::exchange(o.dir_fd_, -1);
  fd_ = std::exchange(o.fd_, -1);
#endif
}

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
  if (handle_ != nullptr) {
    CloseHandle(handle_);
    handle_ = nullptr;
    DeleteFileW(temp_.c_str());
  }
}

Result<void> NewFile::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!WriteFile(handle_, data.data(), want, &put, nullptr)) return fail(last_os_error());
    if (put == 0) return fail("failed to write whole buffer");
    data = data.subspan(put);
  }
  return {};
}

Result<void> NewFile::commit() {
  HANDLE h = std::exchange(handle_, nullptr);
  if (!CloseHandle(h)) {
    auto e = last_os_error();
    DeleteFileW(temp_.c_str());
    return fail(std::move(e).context("writing {}", path_.string()));
  }
  const DWORD attrs = GetFileAttributesW(path_.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    DeleteFileW(temp_.c_str());
    return fail(Error(link_refusal(path_)));
  }
  if (!MoveFileExW(temp_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    auto e = last_os_error();
    DeleteFileW(temp_.c_str());
    return fail(std::move(e).context("creating {}", path_.string()));
  }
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
  for (int attempt = 0; attempt < 100; ++attempt) {
    f.temp_ = folder / fs::path(".unpack-" + unique_suffix() + ".part");
    HANDLE h = CreateFileW(f.temp_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      f.handle_ = h;
      return f;
    }
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return fail(last_os_error().context("creating {}", f.path_.string()));
}

#else

void NewFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  }
  if (dir_fd_ >= 0) {
    ::close(dir_fd_);
    dir_fd_ = -1;
  }
}

Result<void> NewFile::write_all(std::span<const uint8_t> data) {
  if (!write_fully(fd_, data.data(), data.size())) return fail(Error::os(errno));
  return {};
}

namespace {

bool is_link_at(int dir_fd, const std::string& name) {
  struct stat st;
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result<void> NewFile::commit() {
  const int fd = std::exchange(fd_, -1);
  auto give_up = [&](Error e) {
    ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    return fail(std::move(e));
  };
  if (!close_checked(fd)) return give_up(Error::os(errno).context("writing {}", path_.string()));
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
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A short name of its own: the final name may already be as long as a name can be.
    f.temp_name_ = ".unpack-" + unique_suffix() + ".part";
    f.fd_ = ::openat(f.dir_fd_, f.temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (f.fd_ >= 0) return f;
    if (errno != EEXIST) break;
  }
  return fail(Error::os(errno).context("creating {}", f.path_.string()));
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
