#include "qv-platform/thread.h"

#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#if defined(_WIN32)
#include "qv-platform/tests/win32/thread_probe.h"
#else
#include "qv-platform/tests/posix/thread_probe.h"
#endif

namespace {

using qv::platform::JoinableThread;
using qv::platform::kTaskStackSize;
using qv::platform::start_thread;
using qv::platform::start_worker;
using qv::platform::StopToken;
using qv::platform::WorkerOwner;
using namespace std::chrono_literals;
using qv::platform::test::current_thread_facts;
using qv::platform::test::kKeptNameBytes;
using qv::platform::test::ThreadFacts;

TEST(Thread, StartsDetachedNamedWithTheStackAsked) {
  std::promise<ThreadFacts> promise;
  auto facts_future = promise.get_future();
  auto started = start_thread("qv-task-with-a-long-name", kTaskStackSize, [&promise] {
    ThreadFacts facts = current_thread_facts();
    // Use most of the stack: a default thread stack (8 MiB on Linux, 1 MiB
    // reserved on Windows) would fault here. The allocation probes its pages
    // from the top down, so a guard page commits them one after another.
    constexpr size_t kUse = 48u << 20;
    volatile char* deep = static_cast<volatile char*>(__builtin_alloca(kUse));
    for (size_t i = 0; i < kUse; i += 4096) deep[i] = 1;
    promise.set_value(facts);
  });
  ASSERT_TRUE(started) << started.error().text();
  const ThreadFacts facts = facts_future.get();
  EXPECT_EQ(facts.name, std::string("qv-task-with-a-long-name").substr(0, kKeptNameBytes));
  EXPECT_GE(facts.stack_bytes, kTaskStackSize);
  if (facts.detached) {
    EXPECT_TRUE(*facts.detached);
  }
}

TEST(Thread, TinyStackRequestsStillStart) {
  std::promise<void> done;
  auto f = done.get_future();
  ASSERT_TRUE(start_thread("qv-small", 1, [&done] { done.set_value(); }));
  f.get();
}

// join returns only after the body returned and its captures were released,
// so a starter may free what the body used right after it.
TEST(JoinableThread, JoinWaitsForTheBodyAndItsCaptures) {
  auto token = std::make_shared<int>(0);
  std::promise<void> go;
  std::shared_future<void> go_signal = go.get_future().share();
  std::string name;
  auto worker = JoinableThread::start("qv-joinable", qv::platform::kWorkerStackSize, [token, go_signal, &name] {
    go_signal.wait();
    name = current_thread_facts().name;
    *token = 42;
  });
  ASSERT_TRUE(worker) << worker.error().text();
  EXPECT_TRUE(worker->joinable());
  go.set_value();
  worker->join();
  EXPECT_FALSE(worker->joinable());
  EXPECT_EQ(*token, 42);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(name, "qv-joinable");
  worker->join();  // a second join does nothing
}

TEST(JoinableThread, DestructionAndReassignmentJoin) {
  int first = 0, second = 0;
  {
    auto a = JoinableThread::start("qv-first", qv::platform::kWorkerStackSize, [&first] { first = 1; });
    ASSERT_TRUE(a);
    JoinableThread held = std::move(*a);
    EXPECT_FALSE(a->joinable());
    auto b = JoinableThread::start("qv-second", qv::platform::kWorkerStackSize, [&second] { second = 2; });
    ASSERT_TRUE(b);
    held = std::move(*b);  // joins the first before taking the second
    EXPECT_EQ(first, 1);
  }
  EXPECT_EQ(second, 2);
  JoinableThread never_started;
  EXPECT_FALSE(never_started.joinable());
  never_started.join();
}

// A worker sleeping on its owner's token wakes when the owner goes, and the
// token tells when its body and captures are gone; nothing waits an hour.
TEST(WorkerOwner, DestructionWakesTheWorkersAndTheTokenSeesThemEnd) {
  auto captured = std::make_shared<int>(0);
  std::atomic<bool> slept_whole{true};
  std::optional<StopToken> kept;
  {
    WorkerOwner owner;
    kept = owner.token();
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(start_worker("qv-sleeper", qv::platform::kWorkerStackSize, owner.token(),
                               [captured, &slept_whole](const StopToken& stop) {
                                 if (!stop.sleep_for(1h)) slept_whole = false;
                               }));
    EXPECT_FALSE(kept->stop_requested());
    EXPECT_FALSE(kept->wait_workers_done(20ms));  // both still asleep
  }
  EXPECT_TRUE(kept->stop_requested());
  ASSERT_TRUE(kept->wait_workers_done(10s));
  EXPECT_FALSE(slept_whole);
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_FALSE(kept->sleep_for(1h));  // once stopped, no sleep at all
}

// The application object is moved out of the function that builds it: a move
// hands the workers over, and only the replaced owner's workers are stopped.
TEST(WorkerOwner, MovesHandTheWorkersOverAndReplacingStopsTheOld) {
  WorkerOwner first;
  const StopToken first_token = first.token();
  WorkerOwner moved(std::move(first));
  first = WorkerOwner();  // the moved-from one had nothing left to stop
  EXPECT_FALSE(first_token.stop_requested());
  const StopToken second_token = first.token();
  moved = std::move(first);
  EXPECT_TRUE(first_token.stop_requested());
  EXPECT_FALSE(second_token.stop_requested());
  { WorkerOwner gone(std::move(moved)); }
  EXPECT_TRUE(second_token.stop_requested());
}

// The seam the application's tests hold workers with: the body runs only once the hook lets it.
TEST(StartWorker, TheHookHoldsTheWorkerBeforeItsBody) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> held;
  qv::platform::set_worker_start_hook([&](std::string_view name, const StopToken&) {
    if (name != "qv-hooked") return;
    held.set_value(std::string(name));
    released.wait();
  });
  std::atomic<bool> ran{false};
  WorkerOwner owner;
  ASSERT_TRUE(start_worker("qv-hooked", qv::platform::kWorkerStackSize, owner.token(),
                           [&ran](const StopToken&) { ran = true; }));
  EXPECT_EQ(held.get_future().get(), "qv-hooked");
  EXPECT_FALSE(owner.token().wait_workers_done(20ms));
  EXPECT_FALSE(ran);
  release.set_value();
  ASSERT_TRUE(owner.token().wait_workers_done(10s));
  qv::platform::set_worker_start_hook({});
  EXPECT_TRUE(ran);
}

}  // namespace
