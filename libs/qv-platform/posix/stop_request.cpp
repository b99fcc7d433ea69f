#include "qv-platform/stop_request.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "qv-platform/thread.h"

namespace qv::platform {

namespace {

// A handler may only set a lock-free flag and write(2): it raises the flag
// and writes a byte to a pipe whose reader, a thread of its own, does the
// waking. A mask blocking the signals for a sigwait thread instead would be
// inherited by every program the launcher starts.
std::atomic<bool> g_requested{false};
int g_pipe[2] = {-1, -1};
void (*g_wake)() = nullptr;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void on_stop_signal(int) {
  const int saved = errno;
  g_requested.store(true);
  const char byte = 1;
  (void)!::write(g_pipe[1], &byte, 1);  // a full pipe already holds a wake-up
  errno = saved;
}

void watch() {
  for (;;) {
    char byte;
    const ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (g_wake) g_wake();
  }
}

}  // namespace

static_assert(std::atomic<bool>::is_always_lock_free);

Result<void> install_stop_request(void (*wake)()) {
  g_wake = wake;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Error::os(errno).context("making the stop pipe"));
  // The reader blocks; only the handler's end may not.
  ::fcntl(g_pipe[0], F_SETFL, ::fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
  QV_TRY(start_thread("stop-watch", 256u << 10, watch));
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND: a second signal while the program closes ends it outright.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int s : kStopSignals)
    if (::sigaction(s, &action, nullptr) != 0) return fail(Error::os(errno).context("catching signal {}", s));
  return {};
}

bool stop_requested() { return g_requested.load(); }

}  // namespace qv::platform
