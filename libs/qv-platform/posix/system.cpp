/*
 * Answers questions about the machine and the running program through POSIX calls, with /proc and
 * the scheduler's CPU mask where the system has them. The functions do not depend on one another
 * and keep no state, so their order does not matter. What cannot be found out comes back as a
 * failed Result, except the processor count, which falls back to 1.
 */
#include "qv-platform/system.h"
#include "qv-platform/system_native.h"

#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace qv::platform {

Result<std::filesystem::path> private_temp_folder(std::string_view name) {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const std::filesystem::path folder = temp / fmt::format("{}-{}", name, ::getuid());
  auto os_fail = [&](std::string_view what, int code) {
    return std::unexpected(
        Error(fmt::format("{} {}: {}", what, folder.string(), std::strerror(code)), ErrorKind::Os, code));
  };
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return os_fail("creating", errno);
  // Anyone may have made the name first in a shared folder: take it only when it is ours alone.
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link of that name fails the S_ISDIR test below
  // instead of being followed to its target.
  if (::lstat(folder.c_str(), &st) != 0) return os_fail("checking", errno);
  // The mask covers the group and other bits: mode 0700 gives 0 and passes, 0750 gives 050 and
  // leads to a fresh folder from mkdtemp.
  if (S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0) return folder;
  std::string fresh = folder.string() + "-XXXXXX";
  if (!::mkdtemp(fresh.data())) return os_fail("creating a folder beside", errno);
  return std::filesystem::path(fresh);
}

int64_t current_process_id() { return static_cast<int64_t>(::getpid()); }

unsigned processor_count() {
#if defined(__linux__)
  // The affinity mask counts the processors this process may run on: pinned to 4 of 16, it gets 4,
  // where sysconf below would say 16.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

Result<MemoryStatus> physical_memory() {
  MemoryStatus m;
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return fail("the size of physical memory is not known on this system");
  m.total_bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  // MemAvailable counts reclaimable caches as well; free pages alone would
  // understate what a program can get.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  bool found = false;
  // "MemAvailable: 2048 kB" yields the key with its colon and 2048; getline then drops the unit,
  // so the next turn starts on a new name. A file that did not open ends the loop at once.
  while (meminfo >> key >> kib) {
    std::getline(meminfo, unit);
    if (key == "MemAvailable:") {
      m.available_bytes = kib * 1024;
      found = true;
      break;
    }
  }
  if (!found) {
    const long avail = sysconf(_SC_AVPHYS_PAGES);
    m.available_bytes = avail > 0 ? static_cast<uint64_t>(avail) * static_cast<uint64_t>(page_size) : 0;
  }
  return m;
}

Result<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result, which is copied into out before it is
  // freed.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return fail(Error::os(errno).context("resolving {}", path.string()));
  std::filesystem::path out(real);
  ::free(real);
  return out;
}

Result<std::filesystem::path> native_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::os(ec.value()).context("finding the path of the running program"));
  return p;
}

}  // namespace qv::platform
