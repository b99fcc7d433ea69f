#pragma once
// Runs a test step in a forked child, so that limits it sets (memory, file
// size) or a crash it suffers cannot take the test runner down.

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace qv::test {

struct ChildLimits {
  uint64_t address_space = 0;  // RLIMIT_AS in bytes; 0 leaves it
  uint64_t file_size = 0;      // RLIMIT_FSIZE in bytes; 0 leaves it
};

// The child's outcome: its exit code, or -signal when a signal ended it.
// `step` returns the exit code (0 for success); it may print why it failed.
inline int run_in_child(const ChildLimits& limits, const std::function<int()>& step) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1000;
  if (pid == 0) {
    // Past the file-size limit a write fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    if (limits.address_space) {
      rlimit r{limits.address_space, limits.address_space};
      ::setrlimit(RLIMIT_AS, &r);
    }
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
