#include "qv-platform/thread.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <future>

#include <gtest/gtest.h>

#include "qv-platform/win32/win32_util.h"

namespace {

struct Seen {
  std::string name;
  size_t stack_reserved = 0;
};

// GetThreadDescription is looked up as the backend looks up its setter.
std::string current_thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get) return "(no GetThreadDescription)";
  PWSTR text = nullptr;
  if (FAILED(get(GetCurrentThread(), &text))) return "(failed)";
  std::string name = qv::wide_to_utf8(text);
  LocalFree(text);
  return name;
}

TEST(Thread, StartsNamedWithTheStackAsked) {
  std::promise<Seen> promise;
  auto seen_future = promise.get_future();
  auto started = qv::platform::start_thread("qv-task-with-a-long-name", qv::platform::kTaskStackSize, [&promise] {
    Seen seen;
    seen.name = current_thread_name();
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    seen.stack_reserved = high - low;
    // Use most of the stack: the default 1 MiB reservation would overflow here.
    // The allocation probes its pages from the top down, so the guard page
    // commits them one after another.
    constexpr size_t kUse = 48u << 20;
    volatile char* deep = static_cast<volatile char*>(__builtin_alloca(kUse));
    for (size_t i = 0; i < kUse; i += 4096) deep[i] = 1;
    promise.set_value(seen);
  });
  ASSERT_TRUE(started) << started.error().text();
  const Seen seen = seen_future.get();
  EXPECT_EQ(seen.name, "qv-task-with-a-long-name");  // Windows keeps the whole name
  EXPECT_GE(seen.stack_reserved, qv::platform::kTaskStackSize);
}

TEST(Thread, TinyStackRequestsStillStart) {
  std::promise<void> done;
  auto f = done.get_future();
  ASSERT_TRUE(qv::platform::start_thread("qv-small", 1, [&done] { done.set_value(); }));
  f.get();
}

}  // namespace
