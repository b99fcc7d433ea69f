/*
 * Starts threads with start_thread and lets each report back through a promise. The threads use a
 * promise on the test's own stack and are detached, so there is no join: waiting on the future is
 * what keeps the test from leaving too early.
 */
#include "qv-platform/thread.h"

#include <alloca.h>
#include <pthread.h>

#include <future>

#include <gtest/gtest.h>

namespace {

struct Seen {
  std::string name;
  size_t stack_size = 0;
  int detach_state = -1;
};

TEST(Thread, StartsDetachedNamedWithTheStackAsked) {
  std::promise<Seen> promise;
  auto seen_future = promise.get_future();
  auto started = qv::platform::start_thread("qv-task-with-a-long-name", qv::platform::kTaskStackSize, [&promise] {
    Seen seen;
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.name = name;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen.stack_size);
    pthread_attr_getdetachstate(&attr, &seen.detach_state);
    pthread_attr_destroy(&attr);
    // Use most of the stack: a default 8 MiB thread stack would fault here.
    constexpr size_t kUse = 48u << 20;
    volatile char* deep = static_cast<volatile char*>(alloca(kUse));
    // One write in every 4096 bytes reaches each page of the 48 MiB, and volatile keeps the
    // compiler from dropping the writes.
    for (size_t i = 0; i < kUse; i += 4096) deep[i] = 1;
    promise.set_value(seen);
  });
  ASSERT_TRUE(started) << started.error().text();
  const Seen seen = seen_future.get();
  EXPECT_EQ(seen.name, "qv-task-with-a-");  // Linux keeps 15 bytes
  EXPECT_GE(seen.stack_size, qv::platform::kTaskStackSize);
  EXPECT_EQ(seen.detach_state, PTHREAD_CREATE_DETACHED);
}

TEST(Thread, TinyStackRequestsStillStart) {
  std::promise<void> done;
  auto f = done.get_future();
  // One byte is below the smallest stack pthreads accept, so the request cannot be passed on as it
  // is.
  ASSERT_TRUE(qv::platform::start_thread("qv-small", 1, [&done] { done.set_value(); }));
  f.get();
}

}  // namespace
