#pragma once
// Folders and files that the test itself cannot read. Permission bits do not
// stop root, which the suite may run as: while a WithoutFileOverride lives,
// this thread has dropped the capabilities that let root past them.

#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

namespace qv::test {

class WithoutFileOverride {
 public:
  WithoutFileOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutFileOverride() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

  // Whether `folder`, made unreadable by its mode, now cannot be listed:
  // tests skip when the system still lets them in.
  static bool bites(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    return static_cast<bool>(ec);
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// The exit code of run_unprivileged when no unprivileged user could be had.
inline constexpr int kNotUnprivileged = 77;

// Runs `step` in a forked child as a user that permission bits stop: as
// root, the files below `tree` are given to "nobody" (65534) and the child
// becomes that user; as any other user, the child runs as it is. The step's
// exit code, or kNotUnprivileged when the change of user failed.
inline int run_unprivileged(const std::filesystem::path& tree, const std::function<int()>& step) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      std::error_code ec;
      (void)::lchown(tree.c_str(), kNobody, kNobody);
      for (auto it = std::filesystem::recursive_directory_iterator(tree, ec); !ec && it != decltype(it)();
           it.increment(ec))
        (void)::lchown(it->path().c_str(), kNobody, kNobody);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::geteuid() == 0)
        ::_exit(kNotUnprivileged);
    }
    const int code = step();
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace qv::test
