#include "qv-platform/open_folder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qv-platform/process.h"

extern char** environ;

namespace qv::platform {

namespace {

// xdg-open with one absolute argument: a path never reads as a switch.
Result<void> start_xdg_open(const std::filesystem::path& argument) {
  const auto program = QV_TRY(find_program("xdg-open"));
  const std::string program_text = program.string();
  const std::string folder_text = argument.string();
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(folder_text.c_str()), nullptr};

  // The exec's errno comes back through a pipe that closes on a good exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::os(errno));
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  // A grandchild of a short-lived child: it is nobody's to wait for, so the
  // file manager outlives us without leaving a zombie, and it runs in a
  // session of its own, beyond our process group's stop.
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (null_fd >= 0) ::close(null_fd);
    return fail(Error::os(e));
  }
  if (child == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::execve(program_text.c_str(), argv, environ);
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  if (null_fd >= 0) ::close(null_fd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) return fail(Error::os(exec_errno).context("starting {}", program_text));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("starting {}: the process could not be created", program_text);
  return {};
}

}  // namespace

Result<void> open_folder(const std::filesystem::path& folder) { return start_xdg_open(folder_argument(folder)); }

Result<void> open_file(const std::filesystem::path& file) { return start_xdg_open(folder_argument(file)); }

Result<void> reveal_file(const std::filesystem::path& file) {
  // No file manager here takes a file to select: its folder is shown.
  return open_folder(folder_argument(file).parent_path());
}

}  // namespace qv::platform
