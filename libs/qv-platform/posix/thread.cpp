#include "qv-platform/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace qv::platform {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

// A signal stack of the thread's own: a fault handler (the crash report) then
// runs even when the fault is an overflow of the thread's stack. A new thread
// has none, and one shared stack would be overwritten by a second fault. A
// guard page below it turns an overflow of the handler into a plain fault.
class AlternateSignalStack {
 public:
  static constexpr std::size_t kBytes = 128u << 10;
  AlternateSignalStack() {
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    void* at = ::mmap(nullptr, page + kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return;  // the thread runs without one, as threads do by default
    ::mprotect(at, page, PROT_NONE);
    stack_t alt{};
    alt.ss_sp = static_cast<char*>(at) + page;
    alt.ss_size = kBytes;
    if (::sigaltstack(&alt, &previous_) != 0) {
      ::munmap(at, page + kBytes);
      return;
    }
    mapping_ = at;
    mapped_ = page + kBytes;
  }
  ~AlternateSignalStack() {
    if (!mapping_) return;
    // What the thread had before (or none): a sanitizer's runtime gives
    // threads one of its own and frees it at the thread's end.
    ::sigaltstack(&previous_, nullptr);
    ::munmap(mapping_, mapped_);
  }
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  stack_t previous_{};
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
#if defined(__APPLE__)
  pthread_setname_np(start->name.substr(0, 63).c_str());
#else
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
#endif
  auto body = std::move(start->body);
  start.reset();
  const AlternateSignalStack signal_stack;
  body();
  return nullptr;
}

}  // namespace

Result<void> start_thread(std::string name, std::size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(Error::os(rc).context("starting thread {}", name));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The system's page rounding and minimum apply on top of the request.
  if (int rc = pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN)); rc != 0) {
    pthread_attr_destroy(&attr);
    return fail(Error::os(rc).context("starting thread {} with a stack of {} bytes", name, stack_size));
  }
  auto start = std::make_unique<Start>(Start{name, std::move(body)});
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(Error::os(rc).context("starting thread {}", name));
  start.release();  // thread_main owns it now
  return {};
}

}  // namespace qv::platform
