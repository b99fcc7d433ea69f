#include "qv-core/files.h"

#include <algorithm>
#include <cerrno>
#include <vector>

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

#if defined(_WIN32)

namespace {
Error os_error(DWORD code) { return Error::os(static_cast<int>(code)); }
}  // namespace
Result<void> replace_file_via(const fs::path& target, const fs::path& tmp, std::string_view bytes) {
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(os_error(GetLastError()).context("writing {}", tmp.string()));
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return fail(os_error(e).context("writing {}", tmp.string()));
    }
    done += wrote;
  }
  if (!FlushFileBuffers(h)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    return fail(os_error(e).context("writing {}", tmp.string()));
  }
  CloseHandle(h);
  if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(os_error(GetLastError()).context("replacing {}", target.string()));
  return {};
}

#else

Result<void> replace_file_via(const fs::path& target, const fs::path& tmp, std::string_view bytes) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::os(errno).context("writing {}", tmp.string()));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(Error::os(e).context("writing {}", tmp.string()));
    }
    done += static_cast<size_t>(n);
  }
  // Without the flush a crash after the rename could leave an empty file under the old name.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    return fail(Error::os(e).context("writing {}", tmp.string()));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(Error::os(errno).context("replacing {}", target.string()));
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

Result<fs::path> resolve_under(const fs::path& root, std::string_view relative) {
  if (relative.empty()) return fail("an empty path is not allowed");
  if (relative.find('\0') != std::string_view::npos) return fail("the path \"{}\" holds a NUL character", relative.substr(0, relative.find('\0')));
  if (relative.find(':') != std::string_view::npos) return fail("the path \"{}\" names a drive or stream", relative);
  if (relative.front() == '/' || relative.front() == '\\') return fail("the path \"{}\" is absolute", relative);
  fs::path out = root;
  size_t depth = 0;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) return fail("the path \"{}\" leaves its folder", relative);
      out = out.parent_path();
      --depth;
    } else if (!part.empty() && part != ".") {
      out /= fs::path(std::string(part));
      ++depth;
    }
    start = end + 1;
  }
  if (depth == 0) return fail("the path \"{}\" names no file", relative);
  return out;
}

}  // namespace qv
