/*
 * Replaces a file's content by writing a temporary file in full, flushing it and renaming it over
 * the target, once for Windows and once for POSIX. The target is not touched until the flush has
 * succeeded, so an earlier failure leaves its old content in place. Both versions need `tmp` on
 * the same volume as `target`, because neither falls back to copying.
 */
#include "src/atomic_file.h"

#include <algorithm>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tarnwick {

namespace fs = std::filesystem;

#if defined(_WIN32)

static std::string os_text(DWORD code) { return qv::Error::os(static_cast<int>(code)).message(); }

qv::Result<void> replace_file_via(const fs::path& target, const fs::path& tmp, std::string_view bytes) {
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return qv::fail("writing {}: {}", tmp.string(), os_text(GetLastError()));
  size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit length, so large content goes out in pieces of at most 1 GiB: 2.5
    // GiB needs at least three writes.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) {
      // The error code is read before CloseHandle, which may overwrite it.
      DWORD e = GetLastError();
      CloseHandle(h);
      return qv::fail("writing {}: {}", tmp.string(), os_text(e));
    }
    done += wrote;
  }
  if (!FlushFileBuffers(h)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    return qv::fail("writing {}: {}", tmp.string(), os_text(e));
  }
  // The handle was opened without sharing, so it has to be closed before the file can be moved.
  CloseHandle(h);
  if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return qv::fail("replacing {}: {}", target.string(), os_text(GetLastError()));
  return {};
}

#else

static std::string os_text(int code) { return qv::Error::os(code).message(); }

qv::Result<void> replace_file_via(const fs::path& target, const fs::path& tmp, std::string_view bytes) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return qv::fail("writing {}: {}", tmp.string(), os_text(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal arrived before anything was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return qv::fail("writing {}: {}", tmp.string(), os_text(e));
    }
    // A write may take fewer bytes than asked; the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  // Without the flush a crash after the rename could leave an empty file under the old name.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    return qv::fail("writing {}: {}", tmp.string(), os_text(e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return qv::fail("replacing {}: {}", target.string(), os_text(errno));
  // Make the rename itself durable; a failure here loses nothing already in place.
  fs::path folder = target.parent_path();
  // A bare file name has no parent path, so its folder is the current one.
  int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

#endif

}  // namespace tarnwick
