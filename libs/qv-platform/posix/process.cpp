// POSIX processes: fork and exec into a new process group (Linux: with a
// parent-death signal), one monitor thread that polls the pipes, and one
// waiter thread that learns of the exit.
//
// The waiter uses waitid(WNOWAIT): the exited child stays a zombie until the
// Process is destroyed, so its pid, which is also the process group's id,
// cannot be reused while stop() may still send signals to that group.

#include "qv-platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qv-platform/environment.h"
#include "qv-platform/process_shared.h"
#include "qv-platform/thread.h"

extern char** environ;

namespace qv::platform {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// The monitor runs the owner's line callbacks: the stack a thread gets from
// the system by default, which they were written for.
constexpr size_t kMonitorStackSize = 8u << 20;

// Never destroyed: a waiter may start while the process exits.
struct WaiterHook {
  std::mutex mutex;
  std::function<void()> hook;
};
WaiterHook& waiter_hook() {
  static WaiterHook* const h = new WaiterHook();
  return *h;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::os(errno).context("creating a pipe"));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

struct Process::State {
  explicit State(ProcessOptions& options)
      : shared(std::move(options.on_line), options.queue_lines), on_stdout_bytes(std::move(options.on_stdout_bytes)) {}

  detail::ProcessShared shared;
  std::function<void(std::string_view)> on_stdout_bytes;
  pid_t pid = -1;
  Fd out, err, in;      // our ends; empty when not captured / not written
  Fd wake_read, wake_write;
  std::string input;
  // Started through the platform's threads, which carry the crash handler's signal stack.
  JoinableThread waiter, monitor;
  std::mutex mutex;                 // guards exit_status
  std::optional<ExitStatus> exit_status;
  std::atomic<bool> exited{false};  // the waiter has seen the exit
  std::atomic<bool> abandon{false};  // the owner is going away: stop reading
  bool released = false;             // the child outlives the handle

  void wake() {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_write.get(), &byte, 1);  // a full pipe is already a wake-up
  }

  void kill_tree() {
    // The leader is still ours (a zombie at worst), so its group id is too.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it moved itself to another group
  }

  void wait_for_exit() {
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
    }
    ExitStatus status;
    if (rc != 0) {
      status.code = -1;  // reaped elsewhere (SIGCHLD ignored): the status is lost
    } else if (info.si_code == CLD_EXITED) {
      status.code = info.si_status;
    } else {
      status.signal = info.si_status;
    }
    {
      std::lock_guard lock(mutex);
      exit_status = status;
    }
    exited = true;
    wake();
  }

  void run_monitor();
};

void Process::State::run_monitor() {
  // A child that closes its stdin early must give us EPIPE, not kill us with
  // SIGPIPE. A pending thread-directed signal is discarded when the thread ends.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  std::array<detail::LineSplitter, 2> splitters;
  std::array<Fd*, 2> streams = {&out, &err};
  std::vector<char> buffer(kReadChunk);
  size_t input_done = 0;
  bool finished = false;

  auto emit_for = [&](size_t i) {
    return [this, i](std::string text) {
      shared.deliver(OutputLine{i == 0 ? Stream::Stdout : Stream::Stderr, std::move(text)});
    };
  };
  // Reads up to `limit` bytes from stream i; returns false at its end.
  auto read_stream = [&](size_t i, size_t limit) {
    while (limit > 0) {
      const ssize_t n = ::read(streams[i]->get(), buffer.data(), std::min(limit, buffer.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) {
        splitters[i].flush(emit_for(i));
        streams[i]->reset();
        return false;
      }
      const std::string_view bytes(buffer.data(), static_cast<size_t>(n));
      if (i == 0 && on_stdout_bytes)
        on_stdout_bytes(bytes);
      else
        splitters[i].feed(bytes, emit_for(i));
      limit -= static_cast<size_t>(n);
    }
    return true;
  };

  while (!abandon) {
    std::array<pollfd, 4> fds{};
    size_t count = 0;
    fds[count++] = {wake_read.get(), POLLIN, 0};
    for (size_t i = 0; i < 2; ++i)
      if (*streams[i]) fds[count++] = {streams[i]->get(), POLLIN, 0};
    if (in) fds[count++] = {in.get(), POLLOUT, 0};

    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
      break;
    }

    for (size_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      const int fd = fds[k].fd;
      if (fd == wake_read.get()) {
        char drain[64];
        while (::read(fd, drain, sizeof drain) > 0) {
        }
      } else if (in && fd == in.get()) {
        const ssize_t n = ::write(fd, input.data() + input_done, input.size() - input_done);
        if (n > 0) input_done += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_done == input.size()) in.reset();
      } else {
        for (size_t i = 0; i < 2; ++i)
          if (*streams[i] && fd == streams[i]->get()) read_stream(i, kReadChunk);
      }
    }

    if (exited && !finished) {
      // Everything the child wrote before exiting is in the pipes now. Take
      // what is there (bounded, in case a grandchild keeps writing).
      for (size_t i = 0; i < 2; ++i) {
        if (!*streams[i]) continue;
        int available = 0;
        if (::ioctl(streams[i]->get(), FIONREAD, &available) == 0 && available > 0)
          read_stream(i, static_cast<size_t>(available));
        if (*streams[i]) splitters[i].flush(emit_for(i));
      }
      in.reset();
      finished = true;
      std::optional<ExitStatus> status;
      {
        std::lock_guard lock(mutex);
        status = exit_status;
      }
      shared.finish(*status);
    }
    if (finished && !out && !err) break;
  }
  for (size_t i = 0; i < 2; ++i) splitters[i].flush(emit_for(i));
  shared.close_streams();
}

Result<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_program(name, path ? std::string_view(path) : std::string_view());
}

Result<std::filesystem::path> find_program(std::string_view name, std::string_view path_list) {
  if (name.empty()) return fail("no program was given to start");
  if (name.find('/') != std::string_view::npos) {
    const std::filesystem::path p(name);
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return fail("program {} does not exist", name);
    if (!is_executable_file(p)) return fail("program {} is not an executable file", name);
    return std::filesystem::absolute(p, ec);
  }
  for (const auto& folder : search_path_folders(path_list)) {
    const auto candidate = folder / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return fail("program {} was not found on PATH", name);
}

bool process_alive(int64_t pid) {
  // kill(0) and kill(-n) address process groups, not one process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // An ended child that nobody has waited for still answers kill: its state is Z.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;  // no /proc: kill's answer stands
  const size_t close = line.rfind(')');        // the name may hold spaces and parentheses
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

namespace {

bool path_below(const std::string& path, const std::string& folder) {
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/' || folder.ends_with('/'));
}

std::string link_text(const std::string& link) {
  char buffer[4096];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::vector<int64_t> processes_within(const std::filesystem::path& folder) {
  std::vector<int64_t> found;
  std::error_code ec;
  const std::string root = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec).string();
  if (ec || root.empty()) return found;
  const pid_t self = ::getpid();
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int64_t pid = std::stoll(name);
    if (pid == self) continue;
    const std::string base = "/proc/" + name;
    bool within = path_below(link_text(base + "/cwd"), root);
    std::error_code fd_ec;
    for (auto fd = std::filesystem::directory_iterator(base + "/fd", fd_ec);
         !within && !fd_ec && fd != std::filesystem::directory_iterator(); fd.increment(fd_ec))
      within = path_below(link_text(fd->path().string()), root);
    if (within) found.push_back(pid);
  }
  return found;
}

size_t end_processes_within(const std::filesystem::path& folder) {
  const std::vector<int64_t> found = processes_within(folder);
  for (int64_t pid : found) ::kill(static_cast<pid_t>(pid), SIGKILL);
  // A killed process lets go of its files once the kernel has ended it; an
  // orphan's zombie is reaped by init at once.
  for (int i = 0; i < 500; ++i) {
    bool alive = false;
    for (int64_t pid : found) alive = alive || process_alive(pid);
    if (!alive) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return found.size();
}

Result<void> start_in_new_console(const std::vector<std::string>& argv) {
  ProcessOptions options{.argv = argv};
  auto [shown, env, program] = QV_TRY(detail::plan_start(options, current_environment(), kEnvNamesIgnoreCase));
  auto args = argv;
  auto c_argv = c_strings(args);
  auto c_envp = c_strings(env);
  // The grandchild writes its exec errno here; the pipe closes on a good exec.
  auto report = QV_TRY(make_pipe());
  const pid_t middle = ::fork();
  if (middle < 0) return fail(Error::os(errno).context("starting {}", shown));
  if (middle == 0) {
    // Only async-signal-safe calls from here: the parent may hold locks of other threads.
    ::setsid();
    const pid_t child = ::fork();
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0)
      for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), c_argv.data(), c_envp.data());
    const int code = errno;
    [[maybe_unused]] auto n = ::write(report.write.get(), &code, sizeof code);
    ::_exit(127);
  }
  report.write.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  ssize_t got = 0;
  while ((got = ::read(report.read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof code)) return fail(Error::os(code).context("starting {}", shown));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("starting {}: the system could not fork", shown);
  return {};
}

Result<Process> Process::start(ProcessOptions options) {
  auto [shown, env, program] = QV_TRY(detail::plan_start(options, current_environment(), kEnvNamesIgnoreCase));

  auto state = std::make_unique<State>(options);
  Pipe out_pipe, err_pipe, in_pipe;
  if (options.output == OutputMode::Capture) {
    out_pipe = QV_TRY(make_pipe());
    err_pipe = QV_TRY(make_pipe());
  }
  if (options.input_mode == InputMode::Text) in_pipe = QV_TRY(make_pipe());
  auto wake = QV_TRY(make_pipe());
  set_nonblocking(wake.read.get());
  set_nonblocking(wake.write.get());

  // Everything the child needs is made here: between fork and exec only
  // async-signal-safe calls may run, as other threads may hold locks.
  auto argv = c_strings(options.argv);
  auto envp = c_strings(env);
  const int in_fd = options.input_mode == InputMode::Text ? in_pipe.read.get() : -1;
  const bool null_input = options.input_mode == InputMode::Null;
  const int out_fd = options.output == OutputMode::Capture ? out_pipe.write.get() : -1;
  const int err_fd = options.output == OutputMode::Capture ? err_pipe.write.get() : -1;
  const std::string working_dir = options.working_dir.string();
  const bool tie_to_us = !options.outlives_launcher;
  const pid_t parent = ::getpid();
  auto report = QV_TRY(make_pipe());  // the child's exec errno; closed unread by a good exec
  const pid_t pid = ::fork();
  if (pid < 0) return fail(Error::os(errno).context("starting {}", shown));
  if (pid == 0) {
    const auto give_up = [&](int code) {
      [[maybe_unused]] auto n = ::write(report.write.get(), &code, sizeof code);
      ::_exit(127);
    };
#if defined(__linux__)
    // Killed with the launcher, however the launcher ends (a kill -9 too); a
    // launcher gone before this line is seen by its parent id.
    if (tie_to_us && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) give_up(ESRCH);
#else
    (void)tie_to_us;
    (void)parent;
#endif
    ::setpgid(0, 0);
    if (null_input) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0 || ::dup2(fd, 0) < 0) give_up(errno);
    } else if (in_fd >= 0 && ::dup2(in_fd, 0) < 0) {
      give_up(errno);
    }
    if (out_fd >= 0 && (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)) give_up(errno);
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) give_up(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    give_up(errno);
  }
  ::setpgid(pid, pid);  // also here: a stop() right after start must reach the group
  report.write.reset();
  int code = 0;
  ssize_t got = 0;
  while ((got = ::read(report.read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof code)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::os(code).context("starting {}", shown));
  }

  state->pid = pid;
  state->out = std::move(out_pipe.read);
  state->err = std::move(err_pipe.read);
  state->in = std::move(in_pipe.write);
  state->input = std::move(options.input);
  state->wake_read = std::move(wake.read);
  state->wake_write = std::move(wake.write);
  for (Fd* fd : {&state->out, &state->err, &state->in})
    if (*fd) set_nonblocking(fd->get());
  if (state->in && state->input.empty()) state->in.reset();
  // The child's ends close here, when the pipes go out of scope.

  State* s = state.get();
  std::function<void()> hook;
  {
    std::lock_guard lock(waiter_hook().mutex);
    hook = waiter_hook().hook;
  }
  auto waiter = JoinableThread::start("qv-proc-wait", kWorkerStackSize, [s, hook = std::move(hook)] {
    if (hook) hook();
    s->wait_for_exit();
  });
  if (!waiter) {
    // Nothing would learn of its end: the child goes now.
    s->kill_tree();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(std::move(waiter.error()).context("starting {}", shown));
  }
  s->waiter = std::move(*waiter);
  auto monitor = JoinableThread::start("qv-proc-read", kMonitorStackSize, [s] { s->run_monitor(); });
  if (!monitor) {
    Process stopped(std::move(state));  // its end stops the tree, joins the waiter and reaps the child
    return fail(std::move(monitor.error()).context("starting {}", shown));
  }
  s->monitor = std::move(*monitor);
  return Process(std::move(state));
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

namespace {

// Joins the threads and reaps the child; the tree is stopped first unless released.
void close_process(Process::State& s, bool stop_tree);

}  // namespace

Process::~Process() {
  if (!state_) return;
  if (state_->released && !state_->exited) {
    // Waiting for the end here would block the owner: a thread of its own reaps the child.
    auto reap = std::make_shared<std::unique_ptr<State>>(std::move(state_));
    if (!start_thread("qv-proc-reap", kWorkerStackSize, [reap] { close_process(**reap, false); }))
      close_process(**reap, false);  // no thread to be had: the owner waits
    return;
  }
  close_process(*state_, !state_->released);
}

namespace {

void close_process(Process::State& s, bool stop_tree) {
  if (stop_tree) s.kill_tree();
  s.waiter.join();  // released: returns once the child has ended
  s.abandon = true;
  s.shared.abandon();  // a reader waiting for room in the queue stops waiting
  s.wake();
  s.monitor.join();
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void Process::release() { state_->released = true; }

void set_process_waiter_hook(std::function<void()> hook) {
  std::lock_guard lock(waiter_hook().mutex);
  waiter_hook().hook = std::move(hook);
}

int64_t Process::pid() const { return state_->pid; }
void Process::stop() { state_->kill_tree(); }

detail::ProcessShared& detail::shared_of(Process::State& state) { return state.shared; }

}  // namespace qv::platform
