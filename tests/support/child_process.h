#pragma once
// Runs a test step in a forked child, so that limits it sets (memory, file
// size) or a crash it suffers cannot take the test runner down.
//
// Under a sanitizer the process reserves terabytes of shadow and heap address
// space at start, so RLIMIT_AS alone cannot hold a step to a few hundred MB:
// there the address-space limit counts from the child's start with room for
// the sanitizer's own mappings, and the live heap is counted through the
// sanitizer's allocation hooks, which end the child (kChildOverMemory) on the
// allocation that passes the limit.

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_TEST_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_TEST_SANITIZED_HEAP 1
#endif
#endif

#ifdef QV_TEST_SANITIZED_HEAP
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace qv::test {

struct ChildLimits {
  uint64_t address_space = 0;  // RLIMIT_AS in bytes; 0 leaves it
  uint64_t file_size = 0;      // RLIMIT_FSIZE in bytes; 0 leaves it
};

// Exit code of a child whose live heap passed its limit under a sanitizer.
inline constexpr int kChildOverMemory = 76;

namespace child_detail {

inline uint64_t statm_field(int index) {
  unsigned long fields[2] = {0, 0};
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu %lu", &fields[0], &fields[1]) != 2) fields[0] = fields[1] = 0;
    std::fclose(f);
  }
  return static_cast<uint64_t>(fields[index]) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

inline uint64_t& start_resident() {
  static uint64_t bytes = 0;
  return bytes;
}

#ifdef QV_TEST_SANITIZED_HEAP
// Live heap bytes since the hooks went in (frees of older blocks make it negative).
struct HeapCount {
  std::atomic<int64_t> live{0}, peak{0};
  int64_t limit = 0;  // 0: counted only
};
inline HeapCount& heap_count() {
  static HeapCount count;
  return count;
}
inline void on_malloc(const volatile void*, size_t size) {
  HeapCount& c = heap_count();
  const int64_t now = c.live.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) + static_cast<int64_t>(size);
  int64_t peak = c.peak.load(std::memory_order_relaxed);
  while (now > peak && !c.peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  if (c.limit && now > c.limit) {
    // No allocation from here: this runs inside one.
    char line[128];
    const int n = std::snprintf(line, sizeof line, "live heap passed the child's limit of %lld bytes\n",
                                static_cast<long long>(c.limit));
    if (n > 0) (void)!::write(2, line, static_cast<size_t>(n));
    ::_exit(kChildOverMemory);
  }
}
inline void on_free(const volatile void* p) {
  if (p) heap_count().live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}
#endif

}  // namespace child_detail

// In a forked child only, before its work: the memory limit (0: none) and the
// start that child_peak_growth counts from.
inline void limit_child_memory(uint64_t address_space) {
  using namespace child_detail;
  start_resident() = statm_field(1);
#ifdef QV_TEST_SANITIZED_HEAP
  heap_count().limit = static_cast<int64_t>(address_space);
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  if (address_space) {
    // Freed blocks stay mapped in the quarantine (256 MiB by default), and the
    // sanitizer maps some bookkeeping of its own as the step runs.
    constexpr uint64_t kSanitizerOwn = (256ull + 64) << 20;
    const uint64_t bytes = statm_field(0) + address_space + kSanitizerOwn;
    rlimit r{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &r);
  }
#else
  if (address_space) {
    rlimit r{address_space, address_space};
    ::setrlimit(RLIMIT_AS, &r);
  }
#endif
}

// In a step run_in_child runs: the most memory the step has held beyond what
// its child started with. Resident bytes; under a sanitizer the live heap, as
// its shadow and quarantine are the sanitizer's and not the step's.
inline uint64_t child_peak_growth() {
#ifdef QV_TEST_SANITIZED_HEAP
  return static_cast<uint64_t>(std::max<int64_t>(child_detail::heap_count().peak.load(), 0));
#else
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const uint64_t peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  return peak > child_detail::start_resident() ? peak - child_detail::start_resident() : 0;
#endif
}

// The child's outcome: its exit code, or -signal when a signal ended it.
// `step` returns the exit code (0 for success); it may print why it failed.
inline int run_in_child(const ChildLimits& limits, const std::function<int()>& step) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1000;
  if (pid == 0) {
    // Past the file-size limit a write fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    limit_child_memory(limits.address_space);
    if (limits.file_size) {
      rlimit r{limits.file_size, limits.file_size};
      ::setrlimit(RLIMIT_FSIZE, &r);
    }
    const int code = step();
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Exit code of a child step that could not set up what it needed (the test skips).
inline constexpr int kChildCannotSetUp = 77;

// In a child only: mounts a tmpfs of `bytes` at `folder` in a mount namespace
// of the child's own, so a full disk can be met for real. False where the
// system does not allow it (no rights for namespaces).
inline bool mount_small_tmpfs(const char* folder, uint64_t bytes) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = "size=" + std::to_string(bytes);
  return ::mount("none", folder, "tmpfs", 0, options.c_str()) == 0;
}

}  // namespace qv::test
