#include "qv-platform/thread.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace qv::platform {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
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
